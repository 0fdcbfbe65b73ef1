/*
 * Compares the identity the daemon reports with the desktop's values, after first settling the
 * cases in which no comparison is possible.
 */
#include "session/identity_match.hpp"

namespace vorn::desktop::session {

IdentityMatch session_matches_identity(const native_transport::DaemonSessionStatus& status,
                                       std::optional<std::string_view> device_id,
                                       std::optional<std::string_view> signing_key,
                                       std::optional<std::string_view> workspace_id) {
  if (status.state == "signed_out") return IdentityMatch::signed_out;
  // Has to precede the comparison below, which dereferences all six optionals. Testing both
  // workspace ids for emptiness keeps two empty ones from matching each other and counting as
  // aligned.
  if (!status.device_id || !status.sign_pub || !status.workspace_id || !device_id || !signing_key ||
      !workspace_id || status.workspace_id->empty() || workspace_id->empty()) {
    return IdentityMatch::unknown;
  }
  // string_view equality compares the lengths first, then the bytes.
  const bool aligned = std::string_view(*status.device_id) == *device_id &&
                       std::string_view(*status.sign_pub) == *signing_key &&
                       std::string_view(*status.workspace_id) == *workspace_id;
  return aligned ? IdentityMatch::aligned : IdentityMatch::differs;
}

}  // namespace vorn::desktop::session
