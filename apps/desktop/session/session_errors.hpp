#pragma once

// The account-service errors the session code answers its callers with when the
// session itself is the reason.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/cloud_error.hpp"
#include "cloud/session_file.hpp"
#include "common/result.hpp"
#include "native_transport/error_code.hpp"

namespace vorn::desktop::session {

inline constexpr std::string_view kNativeRecoveryRequired = "Native session recovery is required.";
inline constexpr std::string_view kReconciliationRequired = "workspace.reconciliation_required";
// The daemon holds no session for the workspace: a delivery settles it.
inline constexpr std::string_view kDaemonSessionMissing = "workspace.daemon_session_missing";

// "unauthorized" / "signed out", 401.
[[nodiscard]] cloud::CloudError signed_out_error();

// "unauthorized" / "local sign-out is pending", 401.
[[nodiscard]] cloud::CloudError signout_pending_error();

// The loaded session, or the signed-out error without one.
[[nodiscard]] Result<std::reference_wrapper<const cloud::SessionFile>, cloud::CloudError> require_session(
    const std::optional<cloud::SessionFile>& session);

// The device id, or "device.fingerprint_unavailable" / "no device id" (no status)
// without one.
[[nodiscard]] Result<std::string, cloud::CloudError> require_device_id(const std::optional<std::string>& device_id);

// The user id, or the signed-out error without one.
[[nodiscard]] Result<std::string, cloud::CloudError> require_user_id(const std::optional<std::string>& user_id);

// "workspace.session_persist_failed" with `message`, no status.
[[nodiscard]] cloud::CloudError session_persist_failed_error(std::string message);

// "auth.native.unavailable" / "Native session recovery is required.": 401 when the
// session must be signed in again (invalid_proof, unauthorized, expired), 503 when
// it may recover by itself.
[[nodiscard]] cloud::CloudError native_recovery_error(native_transport::NativeErrorCode code);

// The code's wire text as a JSON string: "\"auth.native.busy\"".
[[nodiscard]] std::string native_error_code_json(native_transport::NativeErrorCode code);

}  // namespace vorn::desktop::session
