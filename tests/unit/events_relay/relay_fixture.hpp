#pragma once

// The relay task against the daemon test program run as the Supervisor's own child,
// in test time: the stream installed with an emitter that records every "daemon:event"
// (the framed payloads go to the run fixture's recording publisher), the shell's
// subscription commands over it, and debug lines captured.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "events/frame.hpp"
#include "events/stream.hpp"
#include "lib/commands_table.hpp"
#include "lib/dispatch.hpp"
#include "lib/event_relay.hpp"
#include "run_fixture.hpp"

namespace relay_test {

using namespace run_test;
using Texts = std::vector<std::string>;
using std::chrono::milliseconds;
namespace desktop = vorn::desktop;

inline const std::string kClose1000 = R"({"close":1000})";

class RelayFixture : public RunFixture {
 protected:
  RelayFixture() {
    log.include_debug();
    install_publisher();
    stream->lock_state()->mode = events::RelayMode::Stopped;
    host.objects = &objects;
    host.tasks = app().tasks;
    host.emit = [this](std::string_view event, std::string payload) -> vorn::Result<void, std::string> {
      {
        const std::scoped_lock lock(mutex_);
        emitted_.push_back(std::string(event) + " " + payload);
      }
      changed_.notify_all();
      return {};
    };
    shell = std::make_shared<desktop::ShellEventStream>(host);
    services->subscriptions = shell;
    desktop::register_event_commands(bodies, services);
  }
  ~RelayFixture() override { stop_relay(); }

  // The command's answer as the page receives it: "ok JSON" or "error JSON".
  std::string command(std::string_view name, std::optional<std::string> protocol = std::nullopt) {
    const auto* spec = desktop::find_command(name);
    desktop::CommandArgs args;
    if (name == "events_subscribe") args.add("protocol", std::move(protocol));
    const auto answer = desktop::encode_answer((*bodies.calling_thread_body(*spec))(args, desktop::Caller{}));
    return (answer.ok ? "ok " : "error ") + answer.json;
  }
  std::string subscribe(std::optional<std::string> protocol = std::nullopt) {
    return command("events_subscribe", std::move(protocol));
  }
  std::string framed() { return subscribe(std::string(events::kFrameProtocol)); }

  // Stops the relay and waits until its task has ended.
  void stop_relay() {
    std::shared_ptr<std::atomic<bool>> finished;
    {
      auto task = stream->lock_task();
      if (*task) finished = (*task)->finished;
    }
    stream->stop();
    if (finished) wait_until([&] { return finished->load(); });
  }

  // The "daemon:event" emits so far, as "EVENT PAYLOAD", once there are `count`.
  Texts emitted(std::size_t count = 0) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::minutes(1), [&] { return emitted_.size() >= count; });
    return emitted_;
  }

  // Until `condition` holds (at most a minute of real time).
  static bool wait_until(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(milliseconds(2));
    }
    return true;
  }
  // Until a sleep of exactly `length` is pending (the monitor's polls aside).
  bool sleep_pending(milliseconds length) {
    return wait_until([&] { return clock->has_pending(length); });
  }
  bool logged_soon(const std::string& line) {
    return wait_until([&] { return logged(line); });
  }
  std::size_t count_of(const std::string& payload) {
    std::size_t n = 0;
    for (const auto& shown : payloads()) n += shown == payload ? 1 : 0;
    return n;
  }

  desktop::CommandBodies bodies;
  std::shared_ptr<desktop::ShellServices> services = std::make_shared<desktop::ShellServices>();
  events::StreamHost host;
  std::shared_ptr<desktop::ShellEventStream> shell;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Texts emitted_;
};

}  // namespace relay_test
