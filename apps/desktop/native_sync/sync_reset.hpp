#pragma once

// The sync reset's readers: the reset intent the page sends with a reset setup, and
// the account service's committed reset status that must match it field by field
// before the daemon is asked to re-initialise the workspace's sync keys.

#include <cstdint>
#include <string_view>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "json/value.hpp"

namespace vorn::desktop::native_sync {

// The identifiers are lower-case version-4 UUIDs kept in wiped buffers.
struct ResetInitIntent {
  SecretText expected_workspace_id;
  SecretText reset_id;
  std::uint64_t sync_generation = 0;
};

// The intent from its JSON text: an object of exactly the three keys, each once, in
// any order, or an array of the three values in declared order; only white space
// after. Any generation that fits 64 bits is read (the caller applies its range).
// On a refusal the identifiers read so far are wiped.
[[nodiscard]] Result<ResetInitIntent> read_reset_intent(std::string_view text);

enum class RestoreRecordKind { warning, override };

// A restore warning or restore override record, exactly its keys and values.
[[nodiscard]] bool validate_restore_record(const json::JsonValue& value, RestoreRecordKind kind);

// The account service's reset status body checked against `intent`: strict JSON,
// exactly its keys, committed with nothing waiting, and a receipt of exactly this
// reset of this workspace moving the generation by one. Gives next_key_version.
[[nodiscard]] Result<std::uint64_t> validate_reset_receipt(std::string_view body, const ResetInitIntent& intent);

}  // namespace vorn::desktop::native_sync
