#pragma once

// The session's hand-over to the daemon: checking that the daemon can take this
// device's keys and building the body POST "/v1/licence/session" carries.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "cloud/cloud_error.hpp"
#include "cloud/native_records.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"
#include "daemon/supervisor.hpp"
#include "device/device_keys.hpp"
#include "framework/shared_objects.hpp"

namespace vorn::desktop::delivery_guard {

inline constexpr std::string_view kStatusUnreadable = "cannot read the daemon's session state";
inline constexpr std::string_view kUpdateRequiredCode = "runtime.update_required";
inline constexpr std::string_view kUpdateRequired =
    "update the Vorn runtime: the background service is too old to take this app's device keys";
inline constexpr std::string_view kKxConflictCode = "device.kx_conflict";

// {"device":{"device_id","hw_hash"},"device_keys":{"kx_priv",
// "registered_kx_fingerprint","sign_priv"},"refresh","sync_vault_key"}, every
// object's keys in ascending byte order, written straight into a secret buffer.
// "device" only with `device`, "device_keys" only with `keys` (both private keys
// as padded standard base64), its fingerprint only when `registered_fingerprint`
// is the fingerprint of `keys`' key-exchange key, "sync_vault_key" only with one.
[[nodiscard]] SecretBytes handover_body(std::string_view refresh, const device::DeviceKeys* keys,
                                        const cloud::NativeTargetDevice* device,
                                        const std::optional<std::string>& registered_fingerprint,
                                        const SecretBytes* sync_vault_key);

// The hand-over body for a usable password session, read against the daemon's
// session state on `connection`; none when there is nothing to hand over (a
// sign-out pending, a browser session, an unusable session, none, or an access
// token refreshed in this call). A daemon holding other keys gets this device
// registered again when it can take keys, else the hand-over is blocked
// ("runtime.update_required"). With `include_vault`, the sync vault key while
// loaded. Takes `operations` around the registration only: never call it with
// `operations` held. The program ends without an ApiClient, a Supervisor and a
// SessionManager among `app`'s objects.
[[nodiscard]] boost::asio::awaitable<Result<std::optional<SecretBytes>, cloud::CloudError>> prepare_handover(
    const fw::SharedObjects& app, daemon::DaemonConnection connection, SecretText refresh,
    bool include_vault);

}  // namespace vorn::desktop::delivery_guard
