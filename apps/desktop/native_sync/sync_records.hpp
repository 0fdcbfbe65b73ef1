#pragma once

// The public state of a workspace's sync keys as the daemon reports it, the
// daemon's reply that carries it, and the reply of the sync-key commands to the
// page. The readers take the object form (no unknown or repeated key) and the array
// form (every value, in declared order); only white space may follow.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace vorn::desktop::native_sync {

enum class SyncKeyStatus { ready, pending_key, pending_confirmation, disabled };
VORN_JSON_ENUM_DECL(SyncKeyStatus);

struct SyncKeyState {
  std::string workspace_id;
  SyncKeyStatus state = SyncKeyStatus::ready;
  std::optional<std::uint64_t> active_key_version;  // absent or null: none; written as null
  std::vector<std::uint64_t> missing_versions;
  std::vector<std::uint64_t> unconfirmed_versions;
  friend bool operator==(const SyncKeyState&, const SyncKeyState&) = default;
  VORN_JSON_RECORD(SyncKeyState);
};

// The daemon's body on success: {"key": state}, or [state].
struct SyncKeyReply {
  SyncKeyState key;
  VORN_JSON_RECORD(SyncKeyReply);
};

// Written compact: "cancelled", then "key" only when the command produced a state.
struct SyncCommandReply {
  bool cancelled = false;
  std::optional<SyncKeyState> key;
  VORN_JSON_RECORD(SyncCommandReply);
};

}  // namespace vorn::desktop::native_sync
