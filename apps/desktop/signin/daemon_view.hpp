#pragma once

// What the sign-in task compares with the daemon's view of the device and records
// of it before an attempt: the loaded identity's id and signing key, and the
// daemon's logout sequence at the start.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <utility>

#include "device/secret_store.hpp"

namespace vorn::desktop::session {
class SessionManager;
}

namespace vorn::desktop::signin {

class SigninEnvironment;

// The loaded device identity's id and padded standard base64 signing key; nothing
// when no identity can be loaded.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> device_identity_summary(
    session::SessionManager& manager);

// Stores the daemon's logout sequence as the daemon logout baseline; unset when no
// daemon child is available or its session state cannot be read.
[[nodiscard]] boost::asio::awaitable<void> record_daemon_logout_baseline(SigninEnvironment& environment,
                                                                         const device::SecretStore& store);

}  // namespace vorn::desktop::signin
