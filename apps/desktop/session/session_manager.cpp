/*
 * Answers questions about the session from one locked state: the status shown to the front end,
 * the events principal, and whether sign-in or session work may run. Each public query takes
 * "session state" once and passes the held state to helpers, which must not lock it again. The
 * device identity and the persistence flag are read beside that lock, not through it. Publishing
 * takes a snapshot under the lock and emits after releasing it. The remaining methods adapt the
 * install file, device identity and daemon readers to the interfaces this class implements, mostly
 * by narrowing their errors.
 */
#include "session/session_manager.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <variant>

#include "daemon/clock.hpp"
#include "device/device_keys.hpp"
#include "device_identity/identity_check.hpp"
#include "framework/app.hpp"
#include "log/log.hpp"
#include "records/forms.hpp"
#include "session/daemon_session.hpp"
#include "session/install_file.hpp"
#include "session/key_conflict.hpp"
#include "session/persistence.hpp"
#include "session/signin_status_reset.hpp"
#include "session/token_claims.hpp"

namespace vorn::desktop::session {

namespace {

inline constexpr std::string_view kSessionFileName = "session.bin";
// Used for a failed event emission; the principal warning below goes to kLogTarget instead.
inline constexpr std::string_view kShellTarget = "vorn_desktop_lib";

}  // namespace

// The vault file is built from parts_, not from the moved-from argument. This relies on parts_
// being declared before sync_vault_ in the class, because members are initialised in declaration
// order.
SessionManager::SessionManager(Parts parts)
    : parts_(std::move(parts)),
      sync_vault_(std::make_shared<SyncVault>(std::make_unique<SyncVaultFile>(parts_.secret_store),
                                              std::make_unique<VaultKeySource>())),
      task_wake_(daemon::supervision_sleep) {}

Result<void, std::string> SessionManager::set_workspace_reconciler(WorkspaceReconciler reconciler) {
  if (!workspace_reconciler_.set(std::move(reconciler))) return fail(std::string(kReconcilerConfigured));
  return {};
}

Result<void, std::string> SessionManager::persist_session(const std::filesystem::path& home,
                                                          const cloud::SessionFile& record) {
  // The writer cannot fail short of memory, so the text is never partial.
  const SecretBytes text = record.serialize();
  // The store is made for the folder passed in and borrows only the file operations of the
  // manager's own store. The text has to outlive this call, which reads it through a view.
  return device::write_secret_store_file(device::SecretStore{home, parts_.secret_store.ops}, kSessionFileName,
                                         text.bytes());
}

bool SessionManager::has_session() { return lock_state()->session.has_value(); }

bool SessionManager::is_signed_in() {
  const auto state = lock_state();
  return state->session && state->session->native;
}

bool SessionManager::sync_ready_for(std::uint64_t epoch) {
  const auto state = lock_state();
  return state->handover && state->handover->generation == epoch && state->handover->sync_ready;
}

// Works on the state the caller has locked, so it must not call has_session() or another method
// that takes "session state". A device id can appear without a signing key: the id falls back to
// the one recorded at start-up, the key needs a loaded identity.
SessionStatus SessionManager::status_snapshot(const State& state) {
  SessionStatus status;
  status.device_id = device_id();
  if (const device::DeviceIdentity* identity = identity_.current().identity()) {
    status.sign_pub = device::base64_padded(identity->keys.sign_public());
  }
  // Signed out, these fields keep their defaults, while the contact, vault and hand-over fields
  // below are filled in either way.
  if (const auto& session = state.session) {
    status.state = session->suspended_at ? SessionState::suspended : SessionState::active;
    status.workspace = session->workspace;
    status.email = session->email;
    status.session_kind = session->native ? SessionKind::browser : SessionKind::password;
    status.checked = state.checked;
  }
  status.online = state.online;
  status.last_refresh_at = state.last_refresh_at;
  status.last_error = state.last_error;
  status.sync_vault = sync_vault_state(*sync_vault_);
  status.daemon = state.handover;
  // The guard is a temporary, so this inner lock is released at the end of the statement and is
  // not held together with the vault's.
  status.handover_blocker = *lock_handover_blocker();
  status.cloud_url = parts_.base_url;
  return status;
}

void SessionManager::publish_status(const fw::AppHandle& app) {
  // Runs before "session state" is taken, so the reset is free to take locks of its own.
  if (const auto reset = app.state<SigninStatusReset>()) reset->reset_after_sign_out(app);
  const auto manager = app.state<SessionManager>();
  if (!manager) {
    std::fputs("internal error: session manager not registered\n", stderr);
    std::abort();
  }
  std::string payload;
  {
    auto state = manager->lock_state();
    // One snapshot under the lock gives both the key and the payload, so the two
    // describe the same state.
    const SessionStatus status = manager->status_snapshot(*state);
    std::string key = session_change_key(status);
    // Compares the change key, not the whole payload: a status that differs only in fields outside
    // the key is not sent.
    if (state->last_published_status == key) return;
    state->last_published_status = std::move(key);
    payload = serialize_session_status(status);
  }
  // The lock is already released here, so a listener that asks the manager for its state does not
  // wait on this call.
  if (auto emitted = app.emit(kSessionChangedEvent, std::move(payload)); !emitted) {
    log::warn(kShellTarget, "emit {}: {}", kSessionChangedEvent, emitted.error());
  }
}

std::optional<std::string> SessionManager::device_id() {
  if (const device::DeviceIdentity* identity = identity_.current().identity()) return identity->device_id;
  return parts_.pinned_device_id;
}

Result<std::reference_wrapper<const device::DeviceIdentity>, native_transport::NativeErrorCode>
SessionManager::load_device_identity_locked() {
  auto identity = device::ensure_device_identity(*this);
  if (!identity) return fail(native_transport::NativeErrorCode::Unavailable);
  return *identity;
}

Result<void, native_transport::NativeErrorCode> SessionManager::reload_device_identity_locked() {
  const auto identity = device::check_identity_files(*this);
  if (!identity) {
    return fail(identity.error() == device::IdentityCheckError::Unavailable
                    ? native_transport::NativeErrorCode::Unavailable
                    : native_transport::NativeErrorCode::DeviceKeyConflict);
  }
  return {};
}

// An unreadable session.bin counts as a session, since what it holds is unknown; false means that
// neither a loaded nor an unreadable one exists.
bool SessionManager::session_behind() {
  const auto state = lock_state();
  return state->session.has_value() || state->session_unreadable;
}

bool SessionManager::forbids_signin_work() {
  const auto state = lock_state();
  const auto& session = state->session;
  // These marks belong to a loaded session and stand for a workspace change or a principal that is
  // not settled yet. Signed out, only the flags of the state itself can forbid a sign-in.
  const bool marked =
      session && (session->workspace_rebind_pending || session->workspace_switch_pending || session->principal_pending);
  return state->session_unreadable || state->signout_owed || state->local_signout_pending() ||
         state->daemon_logout_owed || marked;
}

bool SessionManager::forbids_session_work() {
  const auto state = lock_state();
  // Unlike the sign-in check, this one includes a failed store and a failed fence bump, but not an
  // owed daemon sign-out or the session's pending marks.
  return persistence_failed_.load() || state->recovery_required() || state->session_unreadable ||
         state->signout_owed || state->local_signout_pending();
}

events::EventsPrincipal SessionManager::events_principal() {
  auto state = lock_state();
  // Adoption has to come first: it may fill in the user id without which the decision below is
  // Unavailable.
  adopt_principal(*state);
  events::EventsPrincipal principal = decide_principal(*state);
  // Pending and Unavailable can still change into a real answer, so they are returned but not
  // retained. Once something is retained, later answers do not replace it here.
  if (!state->retained_principal && (std::holds_alternative<events::PrincipalSignedOut>(principal) ||
                                     std::holds_alternative<events::PrincipalKnown>(principal))) {
    state->retained_principal = principal;
  }
  return principal;
}

// A session signed in before principals were recorded names its user only in the
// access token; the token's user is taken once its workspace and device agree.
void SessionManager::adopt_principal(State& state) {
  const device::DeviceIdentity* identity = identity_.current().identity();
  // Adoption needs a trusted session with a token and a loaded identity, and it never replaces a
  // recorded user id. After one success this check therefore ends every later call early while
  // that session stays loaded.
  if (persistence_failed_.load() || state.recovery_required() || state.session_unreadable || !state.session ||
      state.session->principal_user_id || state.session->principal_pending || identity == nullptr ||
      !state.session->access) {
    return;
  }
  cloud::SessionFile& session = *state.session;
  const std::string_view token = session.access->view();
  std::optional<std::string> sub = canonical_uuid_or_none(token_string_claim(token, "sub"));
  // A token is used only if it describes this very session. With the session in workspace A and a
  // token claiming workspace B, as can happen around a switch, nothing is adopted and the
  // principal stays unknown.
  if (!sub || !session.workspace || !events::is_canonical_uuid(session.workspace->id)) return;
  const auto workspace = token_workspace_claim(token);
  if (!workspace || *workspace != session.workspace->id) return;
  if (token_string_claim(token, "dev") != identity->device_id) return;
  session.principal_user_id = std::move(sub);
  if (auto written = persist_session(parts_.home, session); !written) {
    log::warn(kLogTarget, "cannot persist retained Events principal: {}", written.error());
  }
}

events::EventsPrincipal SessionManager::decide_principal(const State& state) {
  // The order of these checks decides the answer. With no session loaded, an owed sign-out still
  // gives Pending and an unreadable file gives Unavailable; SignedOut is left for the case where
  // neither applies.
  if (state.signout_owed || state.recovery_required() || persistence_failed_.load()) return events::PrincipalPending{};
  if (state.session_unreadable) return events::PrincipalUnavailable{};
  if (!state.session) return events::PrincipalSignedOut{};
  const cloud::SessionFile& session = *state.session;
  if (session.principal_pending || (session.native && session.native->publication_pending)) {
    return events::PrincipalPending{};
  }
  const device::DeviceIdentity* identity = identity_.current().identity();
  std::optional<std::string> device = device_id();
  // device_id() alone could supply the id recorded at start-up, but the identity is required as
  // well, because the signing key comes from it.
  if (!session.principal_user_id || !session.workspace || !device || identity == nullptr) {
    return events::PrincipalUnavailable{};
  }
  events::PrincipalKnown known{*session.principal_user_id, session.workspace->id, std::move(*device),
                               device::base64_padded(identity->keys.sign_public())};
  // Checks the values exactly as they would be handed out, so a Known principal has well-formed
  // ids and a key of the right form; one bad field makes the whole principal Unavailable.
  if (!events::is_canonical_uuid(known.user_id) || !events::is_canonical_uuid(known.workspace_id) ||
      !records::is_device_id_text(known.device_id) || !is_base64_key32(known.signing_public_key)) {
    return events::PrincipalUnavailable{};
  }
  return known;
}

Result<void, std::string> SessionManager::install_events_transition(events::TransitionCallback callback) {
  if (!principal_listener_.set(std::move(callback))) return fail(std::string(events::kTransitionInstalled));
  return {};
}

std::filesystem::path SessionManager::device_folder() const {
  return parts_.daemon_device_folder.value_or(parts_.home);
}

Result<void, std::string> SessionManager::clear_never_registered(native_transport::SessionFileContext& /*files*/) {
  return session::clear_never_registered(*this);
}

Result<std::optional<native_transport::NativeInstallFile>, std::string> SessionManager::read_install_file(
    const std::filesystem::path& folder) {
  InstallFileRead read = session::read_install_file(folder);
  if (!read) return fail(std::string(kInstallFileDamaged));
  // An empty optional is passed on as a success, so callers must tell it apart from the
  // damaged-file error.
  return std::move(*read);
}

Result<native_transport::InstallWrite, native_transport::NativeErrorCode> SessionManager::write_install_file(
    native_transport::SessionFileContext& files, const native_transport::NativeInstallFile& record,
    bool create_only) {
  auto written = session::write_install_file(*this, files.folder, record, create_only);
  // Marks the caller's file context as failed besides returning the code. A later successful write
  // does not clear the mark here.
  if (!written) files.failed = true;
  return written;
}

Result<std::string, std::string> SessionManager::session_random_uuid() {
  auto id = session::session_random_uuid();
  if (!id) return fail(std::string(native_transport::wire_text(id.error())));
  return std::string(id->view());
}

boost::asio::awaitable<std::optional<native_transport::DaemonSessionStatus>> SessionManager::read_daemon_session_state(
    const api::ApiClient& client, daemon::Supervisor& supervisor, const daemon::DaemonConnection& connection) {
  // The client, supervisor and connection are held by reference across the wait, so the caller
  // must keep them alive until the result arrives.
  auto reading = read_session_status(client, supervisor, connection);
  co_return co_await std::move(reading);
}

void SessionManager::publish_status() {}

Result<cloud::SessionFile, native_transport::NativeErrorCode> secure_clone_session(const cloud::SessionFile& record) {
  const SecretBytes text = record.serialize();
  // Parsing reads a view into the text, which therefore stays alive until the copy is made.
  auto copy = cloud::SessionFile::deserialize(text.view());
  if (!copy) return fail(native_transport::NativeErrorCode::Unavailable);
  return std::move(*copy);
}

}  // namespace vorn::desktop::session
