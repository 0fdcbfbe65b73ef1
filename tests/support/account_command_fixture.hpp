#pragma once

// The world of the commands that act for the signed-in user: the session task's
// world (task_fixture.hpp: the daemon test program as the Supervisor's tracked
// child, the account-service stand-in trusted through VORN_TEST_ACCOUNT_CA, a
// framework core without windows holding the session manager, the Supervisor and
// the daemon API client) with a password session of the fixture account in its
// workspace W installed, every event the application emits recorded in order
// beside the commands' answers, and the real Dispatcher over the registered
// bodies. Targets use it through vorn_use_account_command_fixture (tests/CMakeLists.txt).

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lib/commands_session.hpp"
#include "lib/commands_table.hpp"
#include "lib/dispatch.hpp"
#include "task_fixture.hpp"

// A command's answer as the page receives it.
struct CommandAnswer {
  bool ok = false;
  std::string json;

  friend bool operator==(const CommandAnswer&, const CommandAnswer&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const CommandAnswer& answer) {
  return out << (answer.ok ? "ok " : "error ") << answer.json;
}

// A command body run with a cancellation signal bound: `answer` is none when the
// body ended by its cancellation.
struct CancellableCall {
  std::shared_ptr<boost::asio::cancellation_signal> signal;
  std::future<std::optional<CommandAnswer>> answer;
};

class AccountCommandFixture : public TaskFixture {
 protected:

  AccountCommandFixture() {
    home.install(minting());
    services->app = app;
    services->blocking = core_blocking();
    vorn::desktop::register_session_commands(bodies, services);
    for (const char* event : {"session:changed", "browser-auth:changed", "daemon:status"}) {
      app.listen(event, [this, name = std::string(event)](std::string_view payload) {
        note(name, std::string(payload));
      });
    }
  }

  // Starts the daemon holding no session for W until one is delivered to it (POST
  // "/v1/licence/session", answered as adopted), this device's aligned session from
  // then on; the account service mints daemon sessions.
  void start_daemon_without_session() {
    const std::filesystem::path delivered = temp.path() / "daemon-session-delivered";
    const std::string adopted = R"({"method":"POST","path":")" + std::string(kSessionPath) +
                                R"(","status":200,"body":)" + vorn::json::quote_text(licence()) +
                                R"(,"creates":)" + vorn::json::quote_text(delivered.string()) + "}";
    start_with({}, ::route("GET", kLicencePath, 200, licence(), delivered) + "," +
                       route("GET", kLicencePath, 200, licence("signed_out")) + "," + adopted);
    script_mint();
  }

  // Signed out: no session in memory, none in session.bin.
  void sign_out_session() {
    home.manager().lock_state()->session.reset();
    ASSERT_TRUE(home.manager().save_session());
  }

  // Dispatches `command` with `args` as the page would and waits for its answer.
  CommandAnswer invoke(std::string_view command, std::string args = "{}") {
    return start(command, std::move(args)).get();
  }
  // The same, its answer still to come.
  std::future<CommandAnswer> start(std::string_view command, std::string args = "{}") {
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto answer = promise->get_future();
    vorn::fw::Invocation invocation;
    invocation.command = std::string(command);
    invocation.args_json = std::move(args);
    invocation.window_label = "main";
    invocation.reply = vorn::fw::Reply([this, promise, name = std::string(command)](vorn::fw::Reply::Kind kind,
                                                                                   std::string json) {
      note("answer " + name, json);
      promise->set_value({kind == vorn::fw::Reply::Kind::success, std::move(json)});
    });
    EXPECT_TRUE(dispatcher().dispatch_command(invocation)) << command;
    return answer;
  }

  // Runs the registered body of task command `command` on the runtime with a
  // cancellation signal bound (the dispatcher's argument reading is not run).
  CancellableCall start_cancellable(std::string_view command) {
    const vorn::desktop::CommandSpec* spec = vorn::desktop::find_command(command);
    const vorn::desktop::TaskBody* body = spec ? bodies.task_body(*spec) : nullptr;
    EXPECT_TRUE(body) << command << " has no task body";
    CancellableCall call{std::make_shared<boost::asio::cancellation_signal>(), {}};
    if (!body) return call;
    call.answer = boost::asio::co_spawn(
        app.runtime(), answer_of(*body),
        boost::asio::bind_cancellation_slot(call.signal->slot(), boost::asio::use_future));
    return call;
  }
  // Emits the call's cancellation on the runtime, where its body runs.
  void cancel(CancellableCall& call) {
    std::promise<void> emitted;
    boost::asio::post(app.runtime(), [&] {
      call.signal->emit(boost::asio::cancellation_type::all);
      emitted.set_value();
    });
    emitted.get_future().wait();
  }

  // Emits the call's cancellation until its body has ended: an emission before the
  // body began a wait reaches nothing.
  void cancel_until_ended(CancellableCall& call) {
    while (call.answer.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) cancel(call);
  }

  // Whether `reached` holds within a bound only a failing test reaches.
  [[nodiscard]] static bool wait_until(const std::function<bool()>& reached) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!reached()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // The test holds `cycle_lock` while the holder lives.
  [[nodiscard]] std::shared_ptr<void> take_cycle_lock() { return run(home.manager().cycle_lock().lock()); }
  [[nodiscard]] bool cycle_lock_held() { return home.manager().cycle_lock().held(); }

  // Every emitted event and every answer, in order: the event name (or "answer "
  // and the command) and its payload.
  struct Noted {
    std::string name;
    std::string payload;
  };
  [[nodiscard]] std::vector<Noted> timeline() const {
    const std::scoped_lock lock(noted_mutex_);
    return noted_;
  }
  // The names alone.
  [[nodiscard]] std::vector<std::string> timeline_names() const {
    std::vector<std::string> names;
    for (const Noted& noted : timeline()) names.push_back(noted.name);
    return names;
  }
  // The names of the emitted events alone.
  [[nodiscard]] std::vector<std::string> events() const {
    std::vector<std::string> names;
    for (const Noted& noted : timeline()) {
      if (!noted.name.starts_with("answer ")) names.push_back(noted.name);
    }
    return names;
  }

  // The status snapshot as the commands serialise it.
  [[nodiscard]] std::string snapshot_text() {
    auto& manager = home.manager();
    const auto state = manager.lock_state();
    return serialize_session_status(manager.status_snapshot(*state));
  }

  // The account-service requests of `method` and `path`.
  [[nodiscard]] std::size_t account_count(std::string_view method, std::string_view path) const {
    std::size_t n = 0;
    for (const auto& request : home.server.requests()) {
      n += request.method == method && request.target == path ? 1 : 0;
    }
    return n;
  }
  // The daemon's session requests (GET "/v1/licence" and the paths below
  // "/v1/licence/" and "/v1/sync/keys/") in the order it served them, as "METHOD path".
  [[nodiscard]] std::vector<std::string> daemon_trail() const {
    std::vector<std::string> served;
    for (const vorn::json::JsonValue& line : recorded_lines(record_file)) {
      const auto* path = line.find("path");
      const auto* method = line.find("method");
      if (!path || !path->as_text() || !method || !method->as_text()) continue;
      const std::string& p = *path->as_text();
      if (p == kLicencePath || p.starts_with("/v1/licence/") || p.starts_with("/v1/sync/keys/")) {
        served.push_back(*method->as_text() + " " + p);
      }
    }
    return served;
  }
  // The daemon's recorded requests of `method` and `path`.
  [[nodiscard]] std::size_t daemon_count(std::string_view method, std::string_view path) const {
    std::size_t n = 0;
    for (const RecordedCall& call : calls(path)) n += call.method == method ? 1 : 0;
    return n;
  }

  // The bodies the dispatcher serves; add others before the first invocation.
  vorn::desktop::CommandBodies bodies;
  std::shared_ptr<vorn::desktop::ShellServices> services = std::make_shared<vorn::desktop::ShellServices>();

 private:
  boost::asio::any_io_executor core_blocking() { return app.blocking_pool().get_executor(); }

  vorn::desktop::Dispatcher& dispatcher() {
    if (!dispatcher_) dispatcher_.emplace(bodies, app.runtime().get_executor(), nullptr);
    return *dispatcher_;
  }

  boost::asio::awaitable<std::optional<CommandAnswer>> answer_of(vorn::desktop::TaskBody body) {
    try {
      auto running = body(vorn::desktop::CommandArgs());
      const vorn::desktop::CommandResult result = co_await std::move(running);
      const auto encoded = vorn::desktop::encode_answer(result);
      co_return CommandAnswer{encoded.ok, encoded.json};
    } catch (const boost::system::system_error&) {
      co_return std::nullopt;
    }
  }

  void note(std::string name, std::string payload) {
    const std::scoped_lock lock(noted_mutex_);
    noted_.push_back({std::move(name), std::move(payload)});
  }

  mutable std::mutex noted_mutex_;
  std::vector<Noted> noted_;
  std::optional<vorn::desktop::Dispatcher> dispatcher_;
};
