/*
 * Builds the JSON body that carries the sync vault key together with the principal it belongs to,
 * or nothing unless a usable session, a known principal and a loaded key are all present.
 */
#include "session/unlock_body.hpp"

#include <variant>

#include "cloud/record_io.hpp"
#include "device/device_keys.hpp"

namespace vorn::desktop::session {

std::optional<SecretBytes> sync_vault_unlock_body(SessionManager& manager) {
  if (!manager.is_signed_in() || !manager.session_usable() || manager.signout_requested()) return std::nullopt;
  const events::EventsPrincipal principal = manager.events_principal();
  const auto* known = std::get_if<events::PrincipalKnown>(&principal);
  // Taken after the manager has been asked, because the vault's lock is a leaf, and held while the
  // key is encoded.
  const auto held = manager.lock_sync_vault();
  if (!held->loaded || known == nullptr) return std::nullopt;
  SecretBytes body;
  {
    cloud::detail::ObjectWriter out(body);
    {
      cloud::detail::ObjectWriter identity(out.key("principal"));
      identity.text("device_id", known->device_id);
      identity.text("signing_public_key", known->signing_public_key);
      identity.text("user_id", known->user_id);
      identity.text("workspace_id", known->workspace_id);
    }
    out.text("sync_vault_key", device::base64_padded_secret(held->key.bytes()));
  }
  return body;
}

}  // namespace vorn::desktop::session
