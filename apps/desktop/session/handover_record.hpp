#pragma once

// The session's pending hand-over record (session.bin's "handover"): its copy for
// the hand-over, and the one way the hand-over changes it, so the grant request's
// operation id stays the same across retries and restarts.

#include <cstdint>
#include <optional>

#include "cloud/native_records.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"

namespace vorn::desktop::session {

class SessionManager;

// What one update does to the pending record: a new operation id (the stored grant
// goes with it), a grant stored, or the record removed.
struct HandoverChange {
  std::optional<SecretText> op_id;
  std::optional<cloud::NativeGrant> grant;
  bool remove = false;
};

enum class HandoverUpdateError : std::uint8_t {
  SignedOut,     // no session is loaded
  Changed,       // the record is gone or has another operation id
  Inconsistent,  // the changed session fails its consistency check
  WriteFailed,   // session.bin could not be written; `persistence_failed` is set
};

// Under the Events identity barrier, then "session state", held only for the copy,
// the checks and the write: applies `change` to a copy of the loaded session whose
// record has `expected_op_id`, writes it as session.bin and loads it. On failure the
// loaded session and session.bin are unchanged (apart from a failed write's leftover,
// which the store's atomic replacement never leaves).
[[nodiscard]] Result<void, HandoverUpdateError> update_pending_handover(SessionManager& manager,
                                                                        HandoverChange change,
                                                                        const SecretText& expected_op_id);

}  // namespace vorn::desktop::session
