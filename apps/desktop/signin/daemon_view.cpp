/*
 * Puts the device's own identity into text form and stores the daemon's logout counter as the
 * baseline for later comparison.
 */
#include "signin/daemon_view.hpp"

#include "device/device_keys.hpp"
#include "device_identity/identity_check.hpp"
#include "session/session_manager.hpp"
#include "session/signout_debts.hpp"
#include "signin/environment.hpp"

namespace vorn::desktop::signin {

namespace asio = boost::asio;

std::optional<std::pair<std::string, std::string>> device_identity_summary(session::SessionManager& manager) {
  auto identity = device::ensure_device_identity(manager);
  if (!identity) return std::nullopt;
  const device::DeviceIdentity& loaded = identity->get();
  // Both parts are built as new strings, so the pair does not depend on the manager's identity
  // afterwards.
  return std::pair(std::string(loaded.device_id), device::base64_padded(loaded.keys.sign_public()));
}

asio::awaitable<void> record_daemon_logout_baseline(SigninEnvironment& environment,
                                                    const device::SecretStore& store) {
  std::optional<std::uint64_t> baseline;
  if (environment.daemon_child_available()) {
    auto markers = co_await environment.read_daemon_session();
    if (markers) baseline = markers->logout_seq;
  }
  // Written on every path, so a missing reading is stored as unset and does not leave an earlier
  // attempt's number in force.
  session::write_daemon_logout_baseline(store, baseline);
}

}  // namespace vorn::desktop::signin
