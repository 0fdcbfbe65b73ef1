#pragma once

// The daemon side while this program supervises no daemon of its own: there is
// nothing to stop, kill or start, and the status says so ("stopped", not managed).
// The shell's commands and the ordered exit use it where they will use daemon
// supervision, so they run their own steps now and report what is true.

#include "framework/async_mutex.hpp"
#include "lib/commands_shell.hpp"
#include "lib/exit_gate.hpp"

namespace vorn::desktop {

class NotManagedDaemon final : public DaemonControl, public DaemonStopper {
 public:
  // The written form of the status: the daemon:status payload's members for it.
  static constexpr std::string_view kStatusJson = R"({"state":"stopped","managed":false})";

  // Still serialises folder changes against each other.
  boost::asio::awaitable<std::shared_ptr<void>> lock_operations() override { return operations_.lock(); }
  Ownership ownership() override { return {}; }
  boost::asio::awaitable<void> stop() override { co_return; }
  boost::asio::awaitable<JsonText> start() override { co_return JsonText{std::string(kStatusJson)}; }
  boost::asio::awaitable<JsonText> restart() override { co_return JsonText{std::string(kStatusJson)}; }
  DaemonSummary summary() override { return {"Stopped", std::nullopt}; }

  void stop_for_exit(std::function<void(StopOutcome)> done) override { done(StopOutcome{}); }
  void kill_tracked_child() override {}

 private:
  fw::AsyncMutex operations_{"start gate"};
};

}  // namespace vorn::desktop
