/*
 * Ties the event stream to the page commands and to data-home switches. A subscribe command goes
 * through the shared services to the stream, and its error text comes back as the command's
 * failure. Resets reach the same stream from a home switch or a session transition.
 */
#include "lib/event_relay.hpp"

#include <utility>

#include "framework/shared_objects.hpp"

namespace vorn::desktop {

ShellEventStream::ShellEventStream(events::StreamHost host)
    : host_(std::move(host)),
      stream_(host_.objects->get<events::EventStream>()),
      sessions_(host_.objects->get<events::SessionManager>()) {}

Result<void, std::string> ShellEventStream::subscribe(const std::optional<std::string>& protocol) {
  return stream_->subscribe(host_, protocol ? std::optional<std::string_view>(*protocol) : std::nullopt);
}

void ShellEventStream::reset_then(const std::function<void()>& switch_home) {
  // Held until `switch_home` returns, so whoever takes this barrier never sees the reset without
  // the switch.
  const auto barrier = sessions_->events_barrier();
  const auto held = barrier->lock_or_die();
  stream_->reset(true);
  switch_home();
}

Result<void, std::string> wire_event_stream(const std::shared_ptr<events::EventStream>& stream,
                                            events::SessionManager& sessions, const events::StreamHost& host) {
  stream->install(host);
  // The weak pointer keeps the callback from owning the stream; once the stream is gone, a
  // transition does nothing.
  return sessions.install_events_transition([weak = std::weak_ptr(stream)](bool changed) {
    if (const auto held = weak.lock()) held->reset(changed);
  });
}

void register_event_commands(CommandBodies& bodies, std::shared_ptr<ShellServices> services) {
  bodies.set("events_subscribe", CallingThreadBody([services](const CommandArgs& args, const Caller&) -> CommandResult {
               // Checked at each call, because commands are registered before the set-up step
               // runs.
               if (!services->subscriptions) return fail_unavailable("events_subscribe");
               auto subscribed = services->subscriptions->subscribe(args.optional_text("protocol"));
               if (!subscribed) return fail_text(std::move(subscribed.error()));
               return json::JsonValue();
             }));
  bodies.set("events_unsubscribe", CallingThreadBody([services](const CommandArgs&, const Caller&) -> CommandResult {
               if (!services->subscriptions) return fail_unavailable("events_unsubscribe");
               services->subscriptions->unsubscribe();
               return json::JsonValue();
             }));
}

}  // namespace vorn::desktop
