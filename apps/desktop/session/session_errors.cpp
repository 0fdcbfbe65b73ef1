/*
 * Builds the account-service errors that session code returns, as plain values: nothing here takes
 * a lock, reads the session or logs.
 */
#include "session/session_errors.hpp"

#include <utility>

namespace vorn::desktop::session {

using native_transport::NativeErrorCode;

cloud::CloudError signed_out_error() { return {"unauthorized", "signed out", 401, std::nullopt}; }

Result<std::string, cloud::CloudError> require_user_id(const std::optional<std::string>& user_id) {
  if (!user_id) return fail(signed_out_error());
  return *user_id;
}

cloud::CloudError session_persist_failed_error(std::string message) {
  return {"workspace.session_persist_failed", std::move(message), 0, std::nullopt};
}

cloud::CloudError native_recovery_error(NativeErrorCode code) {
  // Busy, for instance, gives 503 and Expired gives 401, while code and text are the same for
  // both, so a caller can tell the two cases apart only by the status.
  const bool sign_in_again =
      code == NativeErrorCode::InvalidProof || code == NativeErrorCode::Unauthorized || code == NativeErrorCode::Expired;
  return {std::string(native_transport::wire_text(NativeErrorCode::Unavailable)), std::string(kNativeRecoveryRequired),
          static_cast<std::uint16_t>(sign_in_again ? 401 : 503), std::nullopt};
}

}  // namespace vorn::desktop::session
