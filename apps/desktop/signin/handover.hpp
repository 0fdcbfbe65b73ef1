#pragma once

// The hand-over of the signed-in session to the daemon: once the app holds a
// session, the daemon gets a grant of its own, the device's private keys and its
// identity in one native message, retried on the "handover" schedule until the
// daemon answers that it serves the session's account. The pending record in
// session.bin carries the grant request's operation id, so retries and restarts
// send the same request id and reuse a grant while the daemon keeps this device's
// keys.

#include <boost/asio/awaitable.hpp>

#include <cstdint>

#include "cloud/native_records.hpp"
#include "native_transport/native_device.hpp"
#include "signin/retry.hpp"

namespace vorn::desktop::session {
class SessionManager;
}

namespace vorn::desktop::signin {

class Signin;
class SigninEnvironment;

// Waits up to 60 s for the daemon child, then runs attempts under `cycle_lock`
// (released between attempts and before the command-line logout step), each
// holding `operations` over the access token and the grant request. Success once the
// daemon serves the grant's account and the record is removed; otherwise the
// failure or the key-exchange conflict the attempts end with. Never throws; a
// replaced sign-in attempt ends it as superseded.
[[nodiscard]] boost::asio::awaitable<SigninOutcome> hand_over_session(SigninEnvironment& environment, Signin& signin,
                                                                      session::SessionManager& manager,
                                                                      std::uint64_t attempt);

// The hand-over's device record in the form the native transport checks the
// daemon's device against.
[[nodiscard]] native_transport::NativeTargetDevice native_target_of(const cloud::NativeTargetDevice& device);

}  // namespace vorn::desktop::signin
