/*
 * Copies and updates the hand-over record inside the loaded session. An update works on a clone,
 * which is changed, checked and written to disk before it is moved over the loaded session, so an
 * early return leaves the loaded one as it was.
 */
#include "session/handover_record.hpp"

#include <utility>

#include "session/record_checks.hpp"
#include "session/session_manager.hpp"

namespace vorn::desktop::session {

std::optional<cloud::Handover> SessionManager::pending_handover() {
  const auto state = lock_state();
  if (!state->session) return std::nullopt;
  return state->session->handover;  // a deep copy: its texts are the caller's to wipe
}

Result<void, HandoverUpdateError> update_pending_handover(SessionManager& manager, HandoverChange change,
                                                          const SecretText& expected_op_id) {
  const auto barrier = manager.events_barrier()->lock_or_die();
  auto state = manager.lock_state();
  if (!state->session) return fail(HandoverUpdateError::SignedOut);
  auto copy = secure_clone_session(*state->session);
  if (!copy) return fail(HandoverUpdateError::Changed);
  std::optional<cloud::Handover>& record = copy->handover;
  // A caller still holding a replaced operation id stops here, so its late grant cannot land on
  // the newer record.
  if (!record || record->op_id != expected_op_id) return fail(HandoverUpdateError::Changed);
  // Replaced texts are wiped as their buffers are released.
  if (change.remove) {
    // One branch runs per call: a removal outranks a new id, and a new id outranks a grant sent
    // with it.
    record.reset();
  } else if (change.op_id) {
    record->op_id = std::move(*change.op_id);
    record->grant.reset();
  } else if (change.grant) {
    record->grant = std::move(*change.grant);
  }
  if (!session_file_consistent(*copy)) return fail(HandoverUpdateError::Inconsistent);
  if (!manager.persist_session(manager.parts().home, *copy)) {
    manager.persistence_failed().store(true);
    return fail(HandoverUpdateError::WriteFailed);
  }
  state->session = std::move(*copy);
  return {};
}

}  // namespace vorn::desktop::session
