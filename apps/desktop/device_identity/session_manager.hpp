#pragma once

// What the device identity's load, cells and checks use of the session manager.
// The session manager implements this; the device code never sees the session
// module, so the session module can call the load and the checks itself.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "cloud/cloud_client.hpp"
#include "device/hardware_ids.hpp"
#include "device/identity_cell.hpp"
#include "device/secret_store.hpp"
#include "events/stream.hpp"

namespace vorn::desktop::device {

class SessionManager {
 public:
  virtual ~SessionManager() = default;

  // The secret store of the device store folder (identity.bin, keys.bin, the markers).
  [[nodiscard]] virtual const SecretStore& secret_store() const = 0;
  // The folder of the daemon's identity.json and keys.json.
  [[nodiscard]] virtual std::filesystem::path device_folder() const = 0;
  // The process's hardware reading, behind "hardware reading".
  [[nodiscard]] virtual HardwareCache& hardware() = 0;
  // The identity chain; its first cell is current from the start.
  [[nodiscard]] virtual IdentityChain& identity() = 0;
  // Set when the app's device keys could not be put back; never cleared.
  [[nodiscard]] virtual std::atomic<bool>& device_keys_write_failed() = 0;
  [[nodiscard]] virtual const std::shared_ptr<cloud::CloudClient>& cloud_client() const = 0;
  [[nodiscard]] virtual const std::string& app_version() const = 0;

  // Each takes "session state" for its own read only.
  // A session is loaded, or session.bin could not be read as one.
  [[nodiscard]] virtual bool session_behind() = 0;
  // The state forbids the sign-in's device-signed work: recovery or a sign-out is
  // owed, a local sign-out is pending, or the session has a pending mark.
  [[nodiscard]] virtual bool forbids_signin_work() = 0;
  // The state forbids the session steps' device-signed work: a failed session write,
  // recovery required, an unreadable session, a sign-out owed or pending.
  [[nodiscard]] virtual bool forbids_session_work() = 0;
  // Takes and releases "session state" itself.
  [[nodiscard]] virtual events::EventsPrincipal events_principal() = 0;
};

}  // namespace vorn::desktop::device
