#pragma once

// The account-service errors the session code answers its callers with when the
// session itself is the reason.

#include <optional>
#include <string>
#include <string_view>

#include "cloud/cloud_error.hpp"
#include "common/result.hpp"
#include "native_transport/error_code.hpp"

namespace vorn::desktop::session {

inline constexpr std::string_view kNativeRecoveryRequired = "Native session recovery is required.";
inline constexpr std::string_view kReconciliationRequired = "workspace.reconciliation_required";

// "unauthorized" / "signed out", 401.
[[nodiscard]] cloud::CloudError signed_out_error();

// The user id, or the signed-out error without one.
[[nodiscard]] Result<std::string, cloud::CloudError> require_user_id(const std::optional<std::string>& user_id);

// "workspace.session_persist_failed" with `message`, no status.
[[nodiscard]] cloud::CloudError session_persist_failed_error(std::string message);

// "auth.native.unavailable" / "Native session recovery is required.": 401 when the
// session must be signed in again (invalid_proof, unauthorized, expired), 503 when
// it may recover by itself.
[[nodiscard]] cloud::CloudError native_recovery_error(native_transport::NativeErrorCode code);

}  // namespace vorn::desktop::session
