/*
 * Writes the daemon sign-out marker through the secret store's writer and removes markers with a
 * plain unlink; write failures end in the log, while removal failures go back to the caller.
 */
#include "session/markers.hpp"

#include <unistd.h>

#include <span>

#include "log/log.hpp"
#include "session/session_manager.hpp"

namespace vorn::desktop::session {

void persist_daemon_logout_marker(const device::SecretStore& store) {
  const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(kMarkerContent.data()),
                                             kMarkerContent.size());
  if (auto written = device::write_secret_store_file(store, kDaemonLogoutMarkerFileName, bytes); !written) {
    log::warn(kLogTarget, "cannot persist the daemon logout marker: {}", written.error());
  }
}

void persist_daemon_logout_marker(SessionManager& manager) { persist_daemon_logout_marker(manager.secret_store()); }

Result<void, vorn::platform::OsError> remove_marker(const std::filesystem::path& home, std::string_view name) {
  // last_os_error must run straight after the failed unlink, before another call can overwrite the
  // system's error.
  if (::unlink((home / name).c_str()) != 0) return fail(vorn::platform::last_os_error());
  return {};
}

Result<void, vorn::platform::OsError> remove_daemon_logout_marker(const std::filesystem::path& home) {
  return remove_marker(home, kDaemonLogoutMarkerFileName);
}

}  // namespace vorn::desktop::session
