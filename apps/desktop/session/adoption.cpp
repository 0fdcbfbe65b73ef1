// The adoption of what the daemon holds into the hand-over state.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include "daemon/supervisor.hpp"
#include "device/device_keys.hpp"
#include "device_identity/identity_check.hpp"
#include "framework/shared_objects.hpp"
#include "log/log.hpp"
#include "session/persistence.hpp"
#include "session/session_manager.hpp"

namespace vorn::desktop::session {
namespace {

constexpr std::string_view kActive = "active";

// Stricter than comparing the optionals directly: two absent values do not count as equal, so a
// fact unknown on both sides cannot make a match.
template <class T>
bool equal_present(const std::optional<T>& a, const std::optional<T>& b) {
  return a && b && *a == *b;
}

}  // namespace

bool SessionManager::adopt_daemon_session(const fw::SharedObjects& app, const daemon::DaemonConnection& connection,
                                          HandoverSession session,
                                          const std::optional<native_transport::DaemonSessionStatus>& status,
                                          bool sync_delivered) {
  const auto supervisor = app.get<daemon::Supervisor>();
  if (!supervisor || !app.get<SessionManager>()) {
    std::fputs("internal error: adopt_daemon_session without a Supervisor and a SessionManager\n", stderr);
    std::abort();
  }
  // Only `matching` depends on this. A connection that is no longer the supervisor's can still
  // have its state adopted, but without a ready grant.
  const bool current = supervisor->ensure_same_connection(connection).has_value();
  const std::uint64_t epoch = connection.epoch;

  std::optional<std::string> signing_key;
  if (const auto identity = device::ensure_device_identity(*this)) {
    signing_key = device::base64_padded(identity->get().keys.sign_public());
  }
  SessionStatus snapshot;
  {
    // A short lock for a consistent copy. The comparisons below work on that copy without the
    // lock, and the adoption mark is checked once it is taken again.
    const auto state = lock_state();
    snapshot = status_snapshot(*state);
  }
  const std::optional<std::string> workspace_id =
      snapshot.workspace ? std::optional<std::string>(snapshot.workspace->id) : std::nullopt;

  // Three outcomes: true, false, or none when either side has not given its device id. None blocks
  // both ready flags below but is not reported as a mismatch.
  std::optional<bool> device_id_match;
  if (status && snapshot.device_id && status->device_id) device_id_match = *snapshot.device_id == *status->device_id;

  bool matching = false;
  if (status && current) {
    const events::EventsPrincipal principal = events_principal();
    const auto* known = std::get_if<events::PrincipalKnown>(&principal);
    // A match needs everything at once: the same non-empty account, an active and online daemon,
    // and the same workspace, device id and signing key on both sides.
    matching = known != nullptr && !known->user_id.empty() && status->account_id == known->user_id &&
               status->state == kActive && status->online == true && status->workspace_id &&
               !status->workspace_id->empty() && equal_present(status->workspace_id, workspace_id) &&
               equal_present(status->device_id, snapshot.device_id) && equal_present(status->sign_pub, signing_key);
  }
  if (device_id_match == false) {
    log::error(kLogTarget,
               "DEVICE ID MISMATCH: the shell computed {} but the daemon computed {}; the two fingerprints must "
               "agree (packages/vornd/src/device vs src/device) or the cloud sees two devices",
               snapshot.device_id.value_or("?"), status->device_id.value_or("?"));
  }

  const bool handed_over = session == HandoverSession::handed_over;
  {
    auto state = lock_state();
    // Only the adoption armed for this connection goes through. After arm_adoption(5), a late call
    // for epoch 4 returns false and leaves the state untouched.
    if (!state->session || state->adoption_mark != epoch) return false;
    if (matching || handed_over) set_handover_blocker(HandoverBlocker::None);
    if (handed_over) state->session->daemon_refresh.reset();  // SecretText wipes as it goes
    DaemonHandoverState next;
    next.generation = epoch;
    next.daemon_device_id = status ? status->device_id : std::nullopt;
    // Needs the full match, whereas sync_ready below needs only a delivered sync and equal device
    // ids.
    next.grant_ready = matching && device_id_match == true;
    next.sync_ready = sync_delivered && device_id_match == true;
    next.device_id_match = device_id_match;
    next.session = session;
    state->handover = std::move(next);
    // The mark is used up, so a second call for the same epoch returns false until arm_adoption
    // sets it again.
    state->adoption_mark.reset();
  }
  // Only a hand-over changed the session record, by dropping the daemon's grant, so other outcomes
  // need no write.
  if (!handed_over) return true;
  if (auto saved = save_session(); !saved) {
    log::error(kLogTarget, "cannot persist daemon session adoption: {}", saved.error());
    {
      const auto state = lock_state();
      (void)settle_signed_out_session_file(*this, *state);
    }
    // The hand-over state was already stored above, so it is reset here; otherwise it would show a
    // hand-over that session.bin does not record.
    reset_handover(HandoverSession::none);
    return false;
  }
  return true;
}

}  // namespace vorn::desktop::session
