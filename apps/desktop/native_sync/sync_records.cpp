/*
 * Ties the sync-key structs and the status enum to their JSON names, which lets the daemon's key
 * state be read and a command's reply be written.
 */
#include "native_sync/sync_records.hpp"

#include "json/record_fields.hpp"

namespace vorn::desktop::native_sync {

// The texts pair with the enumerators by position alone, so a new status goes at the same place in
// both lists.
VORN_JSON_ENUM(SyncKeyStatus, "SyncKeyStatus", "ready", "pending_key", "pending_confirmation", "disabled");

VORN_JSON_FIELDS(SyncKeyState, "struct SyncKeyState",
                 json::field<&SyncKeyState::workspace_id>("workspace_id"),
                 json::field<&SyncKeyState::state>("state"),
                 json::field<&SyncKeyState::active_key_version>("active_key_version"),
                 json::field<&SyncKeyState::missing_versions>("missing_versions"),
                 json::field<&SyncKeyState::unconfirmed_versions>("unconfirmed_versions"));

VORN_JSON_FIELDS(SyncKeyReply, "struct SyncKeyReply", json::field<&SyncKeyReply::key>("key"));

VORN_JSON_FIELDS(SyncCommandReply, "struct SyncCommandReply",
                 json::field<&SyncCommandReply::cancelled>("cancelled"),
                 json::field<&SyncCommandReply::key>("key", json::omit_when_empty));

}  // namespace vorn::desktop::native_sync
