#include "session/session_errors.hpp"

#include <utility>

#include "json/text.hpp"

namespace vorn::desktop::session {

using native_transport::NativeErrorCode;

cloud::CloudError signed_out_error() { return {"unauthorized", "signed out", 401, std::nullopt}; }

cloud::CloudError signout_pending_error() {
  return {"unauthorized", "local sign-out is pending", 401, std::nullopt};
}

Result<std::reference_wrapper<const cloud::SessionFile>, cloud::CloudError> require_session(
    const std::optional<cloud::SessionFile>& session) {
  if (!session) return fail(signed_out_error());
  return std::cref(*session);
}

Result<std::string, cloud::CloudError> require_device_id(const std::optional<std::string>& device_id) {
  if (!device_id) return fail(cloud::CloudError{"device.fingerprint_unavailable", "no device id", 0, std::nullopt});
  return *device_id;
}

Result<std::string, cloud::CloudError> require_user_id(const std::optional<std::string>& user_id) {
  if (!user_id) return fail(signed_out_error());
  return *user_id;
}

cloud::CloudError session_persist_failed_error(std::string message) {
  return {"workspace.session_persist_failed", std::move(message), 0, std::nullopt};
}

cloud::CloudError native_recovery_error(NativeErrorCode code) {
  const bool sign_in_again =
      code == NativeErrorCode::InvalidProof || code == NativeErrorCode::Unauthorized || code == NativeErrorCode::Expired;
  return {std::string(native_transport::wire_text(NativeErrorCode::Unavailable)), std::string(kNativeRecoveryRequired),
          static_cast<std::uint16_t>(sign_in_again ? 401 : 503), std::nullopt};
}

std::string native_error_code_json(NativeErrorCode code) { return json::quote_text(native_transport::wire_text(code)); }

}  // namespace vorn::desktop::session
