#pragma once

// Before a new sign-in is admitted, the daemon's session, device id and signing key
// are reconciled with the app's, so that the account service never sees two devices
// for one computer: a fresh install takes over the id (and, when they differ, the
// keys) of a daemon that holds a session under another id; a daemon holding a session
// under the app's id with another signing key hands its key pair over or is signed
// out; an unreadable daemon session ends the attempt.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "common/result.hpp"
#include "signin/problem.hpp"

namespace vorn::desktop::session {
class SessionManager;
}

namespace vorn::desktop::signin {

class Signin;

struct IdentityAdoption {
  // skipped: the sign-in goes on under the app's own identity; failed: it ends.
  enum class Kind : std::uint8_t { adopted, skipped, failed };
  Kind kind = Kind::skipped;
  std::string reason;  // skipped, failed

  friend bool operator==(const IdentityAdoption&, const IdentityAdoption&) = default;
};

// Takes over the daemon's device id `device_id` (and its pair when `sign_pub`, padded
// standard base64, is not the app's signing key) on an install that never registered
// a device nor started a sign-in. Holds `cycle_lock`, then `operations`, then, after
// the identity and the hardware reading are settled, the events identity barrier to
// its end. When the app's keys cannot be put back after a failed pin write, the
// device identity stays disabled for the rest of the run.
[[nodiscard]] boost::asio::awaitable<IdentityAdoption> adopt_daemon_identity(session::SessionManager& manager,
                                                                             std::string device_id,
                                                                             std::string sign_pub);

// Reconciles the daemon's view (operation 9 of the signin's environment) with the
// loaded identity for attempt `attempt`: go on, or the failure that ends the attempt.
// A daemon whose keys cannot be adopted is signed out (operation 10) with no lock of
// the manager held, then its logout baseline is recorded.
[[nodiscard]] boost::asio::awaitable<Result<void, SigninFailure>> reconcile_daemon_session(
    Signin& signin, session::SessionManager& manager, std::uint64_t attempt);

}  // namespace vorn::desktop::signin
