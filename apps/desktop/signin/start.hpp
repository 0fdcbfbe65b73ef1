#pragma once

// The starters of a sign-in attempt: the front end's begin, which reuses a live
// attempt or starts a new one, the start-up resume that the session ticker spawns
// after each round, and the removal of a signin.bin that a loaded session has
// overtaken.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "signin/signin_state.hpp"

namespace vorn::fw {
class AppHandle;
}
namespace vorn::desktop::session {
class SessionManager;
}

namespace vorn::desktop::signin {

// With a session loaded, a signin.bin that exists (even empty) is removed and
// logged; a read error leaves it, a failed removal is ignored.
void check_signin_file(session::SessionManager& manager);

// Owed sign-outs settled first; a running attempt awaiting the browser or finishing
// is only reported; otherwise a new attempt (finishing, a new attempt id) whose task
// is spawned, fresh unless the session holds a pending hand-over. The status of the
// attempt now running.
[[nodiscard]] boost::asio::awaitable<SigninStatus> begin_browser_signin(fw::AppHandle app,
                                                                       std::shared_ptr<Signin> signin);

// The start-up resume, one pass: nothing while an attempt runs or when there is
// nothing to resume (no pending hand-over, no signin.bin while signed out, no
// auth-pending.bin); else owed sign-outs settled, the legacy journal migrated, a
// stale signin.bin removed, and an attempt started by `Signin::resume_attempt`.
[[nodiscard]] boost::asio::awaitable<void> resume_signin_at_start(fw::AppHandle app);

// The ticker's spawn of `resume_signin_at_start`, detached.
void spawn_signin_resume(const fw::AppHandle& app);

}  // namespace vorn::desktop::signin
