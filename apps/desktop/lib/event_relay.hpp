#pragma once

// The shell's and the exit path's view of the event stream: the pages'
// subscriptions, the reset of a data-home switch and the stop on exit, answered by
// the EventStream.

#include <memory>
#include <optional>
#include <string>

#include "events/session_manager.hpp"
#include "events/stream.hpp"
#include "lib/commands_shell.hpp"
#include "lib/exit_gate.hpp"

namespace vorn::desktop {

class ShellEventStream final : public EventSubscriptions, public EventsReset, public EventRelayStopper {
 public:
  // `host` must name the registered EventStream and SessionManager.
  explicit ShellEventStream(events::StreamHost host);

  [[nodiscard]] Result<void, std::string> subscribe(const std::optional<std::string>& protocol) override;
  void unsubscribe() override { stream_->stop(); }
  // Under the Events identity barrier: a new context, then the switch.
  void reset_then(const std::function<void()>& switch_home) override;
  void stop() override { stream_->stop(); }

 private:
  events::StreamHost host_;
  std::shared_ptr<events::EventStream> stream_;
  std::shared_ptr<events::SessionManager> sessions_;
};

// The set-up step's part: the stream installed into the application, and the
// session manager's transition callback that resets it.
[[nodiscard]] Result<void, std::string> wire_event_stream(const std::shared_ptr<events::EventStream>& stream,
                                                          events::SessionManager& sessions,
                                                          const events::StreamHost& host);

// Registers events_subscribe and events_unsubscribe, answered through the
// services' subscriptions.
void register_event_commands(CommandBodies& bodies, std::shared_ptr<ShellServices> services);

}  // namespace vorn::desktop
