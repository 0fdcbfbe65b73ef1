#pragma once

// The owed sign-out markers, secret-store files in the device store folder holding
// exactly the one byte "1": daemon-logout-owed.bin while the daemon must still be
// signed out (any other content is damaged and counts as owed), and
// cli-logout-signout.bin while a command-line logout asks the app to sign its own
// session out. Both are read without demanding protection.

#include <filesystem>
#include <string_view>

#include "common/result.hpp"
#include "device/secret_store.hpp"
#include "platform/files.hpp"

namespace vorn::desktop::session {

class SessionManager;

inline constexpr std::string_view kDaemonLogoutMarkerFileName = "daemon-logout-owed.bin";
inline constexpr std::string_view kCliLogoutMarkerFileName = "cli-logout-signout.bin";
inline constexpr std::string_view kMarkerContent = "1";

// Writes daemon-logout-owed.bin; a failure is only logged. The owed flag is the
// caller's to set.
void persist_daemon_logout_marker(const device::SecretStore& store);
void persist_daemon_logout_marker(SessionManager& manager);

// Removes the marker `name` of `home`; the system's error, not found included.
[[nodiscard]] Result<void, vorn::platform::OsError> remove_marker(const std::filesystem::path& home,
                                                                  std::string_view name);
[[nodiscard]] Result<void, vorn::platform::OsError> remove_daemon_logout_marker(const std::filesystem::path& home);

}  // namespace vorn::desktop::session
