#pragma once

// A Supervisor registered among shared objects as the application registers it,
// over a private data home, its daemon:status events recorded; a task runtime of
// one thread and a blocking pool; the test build's recording report client behind
// a switched-on Telemetry; and an adopting discovery whose answers the test sets.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/supervisor.hpp"
#include "telemetry/telemetry.hpp"
#include "temp_folder.hpp"

class FakeAdopted final : public vorn::desktop::daemon::AdoptedRuntime {
 public:
  FakeAdopted(std::uint32_t pid, std::string base_url, std::string generation)
      : pid_(pid), base_url_(std::move(base_url)), generation_(std::move(generation)) {}
  [[nodiscard]] std::uint32_t pid() const override { return pid_; }
  [[nodiscard]] std::string base_url() const override { return base_url_; }
  [[nodiscard]] std::string generation() const override { return generation_; }
  [[nodiscard]] std::string version() const override { return "0.3.21"; }
  vorn::Result<void, std::string> reverify() override {
    {
      const std::scoped_lock lock(checks_mutex_);
      ++checks_;
    }
    checks_changed_.notify_all();
    if (gone) return vorn::fail(std::string("runtime unavailable"));
    return {};
  }
  vorn::Result<void, std::string> verify() override { return reverify(); }
  vorn::Result<vorn::peer::SharedPeer, std::string> identity() override {
    if (gone || !process) return vorn::fail(std::string("runtime unavailable"));
    return process;
  }

  // How often the supervisor checked this daemon (each connection it builds checks
  // it once); waits until that count reaches `count` (at most a minute).
  int checks() {
    const std::scoped_lock lock(checks_mutex_);
    return checks_;
  }
  bool wait_checks(int count) {
    std::unique_lock lock(checks_mutex_);
    return checks_changed_.wait_for(lock, std::chrono::minutes(1), [&] { return checks_ >= count; });
  }

  std::atomic<bool> gone = false;
  vorn::peer::SharedPeer process;  // the identity it gives while not gone; none: it gives none

 private:
  std::mutex checks_mutex_;
  std::condition_variable checks_changed_;
  int checks_ = 0;
  std::uint32_t pid_;
  std::string base_url_;
  std::string generation_;
};

// Adopts what `next` names (nothing: "runtime unavailable"); counts its calls.
class FakeDiscovery final : public vorn::desktop::daemon::RuntimeDiscovery {
 public:
  vorn::Result<std::shared_ptr<vorn::desktop::daemon::AdoptedRuntime>, std::string> adopt_runtime(
      const std::filesystem::path& /*home*/) override {
    std::shared_ptr<vorn::desktop::daemon::AdoptedRuntime> found;
    {
      const std::scoped_lock lock(mutex_);
      ++calls_;
      found = next_;
    }
    changed_.notify_all();
    if (on_call) on_call();
    if (!found) return vorn::fail(std::string("runtime unavailable"));
    return found;
  }

  void set_next(std::shared_ptr<vorn::desktop::daemon::AdoptedRuntime> next) {
    const std::scoped_lock lock(mutex_);
    next_ = std::move(next);
  }
  // Once the discovery was asked `count` times (at most a minute).
  bool wait_calls(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return calls_ >= count; });
  }
  int calls() {
    const std::scoped_lock lock(mutex_);
    return calls_;
  }

  std::function<void()> on_call;  // set before any task runs

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
  std::shared_ptr<vorn::desktop::daemon::AdoptedRuntime> next_;
};

class SupervisionFixture {
 public:
  // Over the fixture's own home with the fake discovery, or over `data_home` with
  // `connector` as the discovery.
  explicit SupervisionFixture(std::optional<std::filesystem::path> data_home = std::nullopt,
                              std::shared_ptr<vorn::desktop::daemon::RuntimeDiscovery> connector = nullptr)
      : telemetry_(home.path()) {
    vorn::desktop::daemon::Supervisor::Parts parts;
    parts.home = std::make_shared<vorn::desktop::daemon::SupervisedHome>(
        vorn::desktop::daemon::DataHome{data_home.value_or(home.path()), vorn::desktop::daemon::DataDirSource::Setting});
    parts.discovery = connector ? std::move(connector) : discovery;
    parts.emitter = [this](std::string_view /*event*/, std::string payload) -> vorn::Result<void, std::string> {
      {
        const std::scoped_lock lock(mutex_);
        events_.push_back(std::move(payload));
      }
      changed_.notify_all();
      return {};
    };
    parts.trail = &trail;
    supervisor = std::make_shared<vorn::desktop::daemon::Supervisor>(std::move(parts));
    objects.manage(supervisor);
    vorn::desktop::telemetry::set_report_client_for_tests(reports);
    telemetry_.init(true, home.path());
    io_thread_ = std::thread([this] { io_.run(); });
  }

  ~SupervisionFixture() {
    telemetry_.init(false, std::nullopt);
    vorn::desktop::telemetry::set_report_client_for_tests(nullptr);
    guard_.reset();
    io_.stop();
    io_thread_.join();
    blocking_.join();
  }
  SupervisionFixture(const SupervisionFixture&) = delete;
  SupervisionFixture& operator=(const SupervisionFixture&) = delete;

  [[nodiscard]] vorn::desktop::daemon::SupervisionApp app() {
    vorn::desktop::daemon::SupervisionApp handle;
    handle.objects = &objects;
    handle.tasks = io_.get_executor();
    handle.blocking = blocking_.get_executor();
    handle.resource_folder = resource_folder;
    handle.version = "0.3.21";
    return handle;
  }

  // Runs the task on the task runtime; the future is ready when it ended.
  std::future<void> spawn(boost::asio::awaitable<void> task) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ended = done->get_future();
    boost::asio::co_spawn(io_, std::move(task), [done](const std::exception_ptr&) { done->set_value(); });
    return ended;
  }

  // The events emitted so far, once there are at least `count` (at most a minute).
  std::vector<std::string> events(std::size_t count = 0) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::minutes(1), [&] { return events_.size() >= count; });
    return events_;
  }

  std::uint64_t epoch() { return supervisor->lock_state()->credential_epoch; }
  void store(vorn::desktop::daemon::DaemonStatus status) { supervisor->lock_state()->status = std::move(status); }

  TempFolder home;
  // The resource folder a start resolves; null: none.
  std::function<vorn::Result<std::filesystem::path, std::string>()> resource_folder;
  vorn::desktop::daemon::DaemonTrail trail;
  std::shared_ptr<FakeDiscovery> discovery = std::make_shared<FakeDiscovery>();
  vorn::fw::SharedObjects objects;
  std::shared_ptr<vorn::desktop::daemon::Supervisor> supervisor;
  std::shared_ptr<vorn::desktop::telemetry::RecordingReportClient> reports =
      std::make_shared<vorn::desktop::telemetry::RecordingReportClient>();

 private:
  vorn::desktop::telemetry::Telemetry telemetry_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  boost::asio::thread_pool blocking_{2};
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_{
      io_.get_executor()};
  std::thread io_thread_;
};

inline vorn::desktop::daemon::DaemonStatus status_of(vorn::desktop::daemon::DaemonState state,
                                                    std::optional<std::string> base_url = std::nullopt) {
  vorn::desktop::daemon::DaemonStatus status;
  status.state = state;
  status.base_url = std::move(base_url);
  return status;
}
