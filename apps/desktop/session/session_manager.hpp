#pragma once

// The session manager. This least form holds no session yet: it answers the event
// stream as signed out, owns the Events identity barrier and its own state lock
// ("session state"), and keeps the stream's transition callback.

#include <memory>
#include <string>
#include <string_view>

#include "common/named_lock.hpp"
#include "common/result.hpp"
#include "events/session_manager.hpp"

namespace vorn::desktop::session {

inline constexpr std::string_view kSessionStateLockName = "session state";

struct SessionState {
  events::TransitionCallback transition;
  bool transition_installed = false;
};

class SessionManager final : public events::SessionManager {
 public:
  SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  [[nodiscard]] std::shared_ptr<events::IdentityBarrier> events_barrier() override { return barrier_; }
  [[nodiscard]] events::EventsPrincipal events_principal() override;
  [[nodiscard]] Result<void, std::string> install_events_transition(events::TransitionCallback callback) override;

  // "session state"; a poisoned lock is an unrecoverable internal error.
  [[nodiscard]] NamedLock<SessionState>::Guard lock_state() { return state_.lock_or_die(); }

 private:
  std::shared_ptr<events::IdentityBarrier> barrier_;
  NamedLock<SessionState> state_;
};

}  // namespace vorn::desktop::session
