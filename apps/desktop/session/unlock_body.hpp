#pragma once

// The body with which a browser sign-in's session hands the sync vault key to the
// daemon (POST "/v1/sync/keys/unlock").

#include <optional>

#include "common/secret.hpp"
#include "session/session_manager.hpp"

namespace vorn::desktop::session {

// {"principal":{"device_id","signing_public_key","user_id","workspace_id"},
// "sync_vault_key"} written straight into a secret buffer, for a usable native
// session without a requested sign-out whose principal is known while the key is
// loaded; none otherwise. Takes "session state" for the principal, then "sync
// vault state" for the key.
[[nodiscard]] std::optional<SecretBytes> sync_vault_unlock_body(SessionManager& manager);

}  // namespace vorn::desktop::session
