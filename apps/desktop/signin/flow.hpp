#pragma once

// The browser sign-in: a device-signed transaction is created, its user code shown
// and the authorize page opened, the approval polled, the grants redeemed and
// handed to the session manager. Every step boundary reaches signin.bin before the
// flow goes on, so a flow started on an existing file resumes at its step; every
// wait and boundary checks the attempt, so a cancel or a newer attempt ends the flow
// quietly. No lock is held during a network call or a wait.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "common/secret.hpp"
#include "device/secret_store.hpp"
#include "signin/retry.hpp"
#include "signin/signin_file.hpp"

namespace vorn::desktop::session {
class SessionManager;
}

namespace vorn::desktop::signin {

class Signin;

// The pending transaction is polled again after this long.
inline constexpr std::uint64_t kPendingIntervalMs = 2000;

// Success once the grants are adopted and signin.bin removed; otherwise a stop or a
// key-exchange conflict. `file` is changed in place and written at each boundary;
// on a failure signin.bin stays as last written.
[[nodiscard]] boost::asio::awaitable<SigninOutcome> run_browser_signin(Signin& signin,
                                                                       session::SessionManager& manager,
                                                                       const device::SecretStore& store,
                                                                       SigninFile& file, std::uint64_t attempt);

// The created transaction's device name: the machine's name (none counts as empty)
// without U+0000 to U+001F and U+007F to U+009F, trimmed, cut to 120 characters and
// trimmed again; the platform's fallback name when that is no display name.
[[nodiscard]] SecretText signin_device_name(std::optional<std::string> name);

}  // namespace vorn::desktop::signin
