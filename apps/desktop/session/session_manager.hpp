#pragma once

// The session manager: the one account and session state of the desktop. It holds
// the fixed parts it is made with, the session state behind "session state", the
// smaller states behind locks of their own, the two asynchronous locks of multi-step
// work and the session task's wake-up.
//
// Lock order, outer first: `cycle_lock`, then `operations` (asynchronous, held
// across waits); then "Events identity barrier", "ready attempt", "hardware
// reading", "session state", and the leaves "handover blocker", "sync vault state",
// "kx walk" and "cli logout note", each taken alone inside "session state" and never
// around it (platform/lock_ranks.hpp). "session state" is never held across a
// co_await or a network call; "supervisor state" is never taken under it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud_client.hpp"
#include "cloud/cloud_error.hpp"
#include "cloud/session_file.hpp"
#include "common/named_lock.hpp"
#include "common/result.hpp"
#include "device/hardware_ids.hpp"
#include "device/identity.hpp"
#include "device/identity_cell.hpp"
#include "device/secret_store.hpp"
#include "device_identity/session_manager.hpp"
#include "events/session_manager.hpp"
#include "framework/async_mutex.hpp"
#include "framework/one_permit_wake.hpp"
#include "framework/set_once.hpp"
#include "native_transport/error_code.hpp"
#include "native_transport/session_manager.hpp"
#include "platform/files.hpp"
#include "platform/lock_ranks.hpp"
#include "session/fresh_token.hpp"
#include "session/handover_state.hpp"
#include "session/session_status.hpp"
#include "session/sync_vault.hpp"

namespace vorn::fw {
class AppHandle;
class SharedObjects;
}

namespace vorn::desktop::session {

inline constexpr std::string_view kLogTarget = "vorn_desktop_lib::session";
inline constexpr std::string_view kInstallFileDamaged = "auth-install.bin is damaged";

inline constexpr std::string_view kSessionStateLockName = "session state";
inline constexpr std::string_view kKxWalkLockName = "kx walk";
inline constexpr std::string_view kHandoverBlockerLockName = "handover blocker";
inline constexpr std::string_view kCliLogoutNoteLockName = "cli logout note";
inline constexpr std::string_view kCycleLockName = "cycle lock";
inline constexpr std::string_view kOperationsLockName = "operation lock";
inline constexpr std::string_view kReconcilerConfigured = "workspace rebinder is already configured";

// A key-exchange walk over earlier device ids: the ids remembered, the first being
// the id in use before the walk, and whether the walk's result stays.
struct KxWalkState {
  std::vector<std::string> remembered;
  bool keep = false;
};

// Has the daemon reconcile its workspace with the refreshed session: the expected
// workspace id in, success or the account-service error out.
using WorkspaceReconciler =
    std::function<boost::asio::awaitable<Result<void, cloud::CloudError>>(std::string workspace_id)>;

// The session's workspace just before a workspace switch.
struct PreviousWorkspace {
  std::string id;
  std::optional<std::string> name;

  friend bool operator==(const PreviousWorkspace&, const PreviousWorkspace&) = default;
};

// The ids of a redeemed browser sign-in: the transaction and its redemption.
struct SigninIds {
  SecretText transaction_id;
  SecretText redemption_id;
};

class SessionManager final : public events::SessionManager,
                             public native_transport::SessionManager,
                             public device::SessionManager {
 public:
  // The fixed fields, set once at construction.
  struct Parts {
    // The device store folder: the data home joined with "device", holding
    // session.bin, auth-install.bin, the marker files and identity.bin.
    std::filesystem::path home;
    // The supervised data home joined with "device", as the set-up gives it; unset
    // means `home`.
    std::optional<std::filesystem::path> daemon_device_folder;
    device::SecretStore secret_store;
    std::shared_ptr<cloud::CloudClient> cloud_client;
    // The configured account-service origin without trailing "/".
    std::string base_url;
    std::string user_agent;
    std::string app_version;
    // The device id recorded at start-up.
    std::optional<std::string> pinned_device_id;
  };

  // Behind "session state".
  struct State {
    std::optional<cloud::SessionFile> session;  // none: signed out
    std::optional<std::uint64_t> adoption_mark;
    std::optional<std::uint64_t> sync_ready_generation;
    std::optional<std::uint64_t> daemon_signed_out_epoch;
    // Raised at every reset of the hand-over state; never decreases.
    std::uint64_t change_counter = 0;
    std::optional<DaemonHandoverState> handover = DaemonHandoverState{};
    // What the status reports of the last contact with the account service.
    bool online = false;
    bool checked = false;
    std::optional<std::string> last_refresh_at;
    std::optional<std::string> last_error;
    std::optional<std::chrono::steady_clock::time_point> last_check_instant;
    std::optional<events::EventsPrincipal> retained_principal;
    // The compact JSON text of the change key of the last published status.
    std::optional<std::string> last_published_status;
    // session.bin existed at start-up but could not be read as a consistent record.
    bool session_unreadable = false;
    bool fence_bump_failed = false;
    bool signout_owed = false;
    bool daemon_logout_owed = false;
    bool signout_requested = false;
    bool fenced_at_start = false;

    // Native session recovery is required.
    [[nodiscard]] bool recovery_required() const { return fence_bump_failed || signout_owed; }
    // A local sign-out is requested; commands answer "local sign-out is pending".
    [[nodiscard]] bool local_signout_pending() const { return signout_requested || fenced_at_start; }
  };

  // Every field not in `parts` takes its initial value; no file is read. The sync
  // vault is kept in sync-vault.bin in `home`.
  explicit SessionManager(Parts parts);
  // The manager of the device store folder `home` as its files leave it: session.bin
  // unless unreadable or inconsistent, whether a later sign-out fenced it out, the
  // owed sign-out markers settled, the device id of identity.bin. File problems are
  // logged and settled, never failures. The account-service client uses `origin`
  // without its trailing "/" and runs its transfers on `blocking`.
  [[nodiscard]] static std::shared_ptr<SessionManager> create(
      std::filesystem::path home, std::shared_ptr<device::PrivateFileOps> ops, std::string_view origin,
      boost::asio::any_io_executor blocking, std::optional<std::filesystem::path> daemon_device_folder = std::nullopt);
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  [[nodiscard]] const Parts& parts() const { return parts_; }

  // A poisoned lock among these is an unrecoverable internal error.
  [[nodiscard]] NamedLock<State>::Guard lock_state() { return state_.lock_or_die(); }
  [[nodiscard]] NamedLock<SyncVault::Held>::Guard lock_sync_vault() { return sync_vault_->lock(); }
  // The one sync vault; a blocking load holds a second reference while it runs.
  [[nodiscard]] const std::shared_ptr<SyncVault>& sync_vault() const { return sync_vault_; }
  [[nodiscard]] device::HardwareCache::Guard lock_hardware() { return hardware_.lock_or_die(); }
  // The process's hardware reading (device/hardware_ids.hpp), read through its lock.
  [[nodiscard]] device::HardwareCache& hardware() override { return hardware_; }
  [[nodiscard]] NamedLock<KxWalkState>::Guard lock_kx_walk() { return kx_walk_.lock_or_die(); }
  [[nodiscard]] NamedLock<HandoverBlocker>::Guard lock_handover_blocker() { return handover_blocker_.lock_or_die(); }
  // Stores the blocker under "handover blocker" alone.
  void set_handover_blocker(HandoverBlocker blocker) { *lock_handover_blocker() = blocker; }
  [[nodiscard]] NamedLock<std::optional<std::uint64_t>>::Guard lock_cli_logout_note() {
    return cli_logout_note_.lock_or_die();
  }
  // The device identity chain; its first cell is current from the start.
  [[nodiscard]] device::IdentityChain& identity() override { return identity_; }

  // Serialises whole flows: a session task round, the account commands, sign-out,
  // the legacy migration, the workspace switch.
  [[nodiscard]] fw::AsyncMutex& cycle_lock() { return cycle_lock_; }
  // Serialises each multi-step read, request and write of the session.
  [[nodiscard]] fw::AsyncMutex& operations() { return operations_; }
  // Wakes the session task before its timer.
  [[nodiscard]] fw::OnePermitWake& task_wake() { return task_wake_; }

  // Read and set without "session state".
  [[nodiscard]] std::atomic<bool>& persistence_failed() { return persistence_failed_; }
  [[nodiscard]] std::atomic<bool>& cli_logout_signout_owed() { return cli_logout_signout_owed_; }
  [[nodiscard]] std::atomic<bool>& cli_signout_running() { return cli_signout_running_; }
  [[nodiscard]] std::atomic<bool>& device_keys_write_failed() override { return device_keys_write_failed_; }

  // Set once: a second call fails with "workspace rebinder is already configured".
  [[nodiscard]] Result<void, std::string> set_workspace_reconciler(WorkspaceReconciler reconciler);
  // Null until set.
  [[nodiscard]] const WorkspaceReconciler* workspace_reconciler() const { return workspace_reconciler_.get(); }
  // The event stream's transition callback; null until installed.
  [[nodiscard]] const events::TransitionCallback* principal_listener() const { return principal_listener_.get(); }

  // Writes `record` as session.bin in `home` through the manager's store
  // operations; the record's text is wiped whatever the outcome.
  [[nodiscard]] Result<void, std::string> persist_session(const std::filesystem::path& home,
                                                          const cloud::SessionFile& record);

  // Under "session state", held across the write: stores the loaded session, or
  // settles session.bin while signed out (settle_signed_out_session_file).
  [[nodiscard]] Result<void, std::string> save_session();
  // The same for callers that take no result: a failed store is logged, a removal
  // while signed out may fail unnoticed.
  void write_session_file();
  // Under "session state": a deep copy of the session's pending hand-over record;
  // none without a session or a record. Changes nothing.
  [[nodiscard]] std::optional<cloud::Handover> pending_handover();
  // Gives the stored native session a hand-over operation id, once: a second call
  // keeps the first. Wakes the session task when the id was stored.
  [[nodiscard]] Result<void, native_transport::NativeErrorCode> ensure_handover_op();
  // Records a local sign-out exactly once: a new install fence, `signout_owed`, the
  // session's principal pending and stored, and a forced principal notification.
  void mark_signed_out();
  // Retains the current events principal and tells the principal listener when it
  // differs from `previous`, or whenever `force` is set.
  void notify_principal_change(const events::EventsPrincipal& previous, bool force);

  // Installs the tokens of a bearer refresh: true when the session's workspace must
  // be re-bound (its claim differs from the session's, or a switch is pending), in
  // which case the hand-over starts again and the status reports the reconciliation
  // as required. Signed out: "unauthorized" / "signed out" (401). A failed store:
  // "workspace.session_persist_failed" with the store's text, `persistence_failed`
  // latched (a re-bind also settles session.bin). The tokens are wiped.
  [[nodiscard]] Result<bool, cloud::CloudError> adopt_refreshed_access(cloud::RefreshReply reply);
  // Under "session state": false when signed out.
  [[nodiscard]] bool workspace_rebind_pending();
  // The refreshed session has no authoritative workspace: the hand-over starts
  // again and the status reports the reconciliation as required.
  void require_reconciliation();
  // Without a session the hand-over state becomes empty and the adoption mark is
  // cleared; with one, `change_counter` is raised and the state reset with `value`.
  void reset_handover(HandoverSession value);
  // Records what the daemon holds, read as `status` on `connection`, as the
  // hand-over state `session` (session/adoption.cpp): only while the adoption mark
  // is armed for that connection's credential epoch, which it then clears. The
  // daemon's session is matching when it holds this session's account, workspace,
  // device and signing key, active and online, on the current connection.
  // "handed_over" drops the daemon's refresh token and stores the session; a
  // failed store settles session.bin, resets the hand-over and gives false. True
  // when the state was written. The program ends without a Supervisor or a
  // SessionManager among `app`'s objects.
  [[nodiscard]] bool adopt_daemon_session(const fw::SharedObjects& app, const daemon::DaemonConnection& connection,
                                          HandoverSession session,
                                          const std::optional<native_transport::DaemonSessionStatus>& status,
                                          bool sync_delivered);
  // The daemon refused the grant it was handed: the session's `daemon_refresh` is
  // dropped and stored, the hand-over marked rejected and the adoption mark cleared.
  void discard_daemon_grant();

  // Access tokens (session/fresh_token.cpp). The caller holds `operations` for the
  // whole call, as every refresh needs (debug builds end the program otherwise), so
  // a second caller finds the first one's token fresh instead of spending a rotated
  // refresh token. The stored token while more than 30 s remain before its expiry
  // (or it has none), unless `force`, a stored rotation, no token or a pending
  // workspace switch asks for a refresh: the native one for a browser session, the
  // bearer one for a password session. A pending re-bind is reconciled with the
  // daemon before the token is handed out.
  [[nodiscard]] boost::asio::awaitable<Result<FreshToken, cloud::CloudError>> fresh_access_token(bool force);
  // Under "session state": whether the session may be used, else
  // "auth.native.unavailable" / "Native session recovery is required." (503, or
  // by the install fence's code).
  [[nodiscard]] Result<Usable, cloud::CloudError> session_usable();
  // Under "session state": a local sign-out is owed.
  [[nodiscard]] bool signout_pending();
  // The account-service sign-out (session/sign_out.cpp), then the local one: a
  // browser session's revocation stored before it is sent and resent unchanged
  // until a 204 answers it; a password session's tokens revoked and the session
  // dropped whatever the answers. The caller holds `operations`; the outcome is
  // read from the manager.
  boost::asio::awaitable<void> sign_out();
  // Lets owed sign-outs settle: while a daemon sign-out is owed or a local one is
  // requested, one session step through the registered daemon::SessionRefreshTask
  // of `objects`, the first at once, the next ones after 1 s of supervision time;
  // at most 4 steps, after the fourth no further check.
  boost::asio::awaitable<void> wait_ready(const fw::SharedObjects& objects);

  // The account-service workspace switch (session/workspace_switch.cpp), behind a
  // fail-closed mark stored first; the caller holds `cycle_lock`. The forward form
  // gives the workspace before the switch; the restoring form, run by a rollback,
  // keeps no name and logs nothing.
  [[nodiscard]] boost::asio::awaitable<Result<PreviousWorkspace, cloud::CloudError>> switch_workspace_locked(
      std::string workspace_id);
  [[nodiscard]] boost::asio::awaitable<Result<void, cloud::CloudError>> restore_workspace_locked(
      std::string workspace_id);

  // Takes no lock: the current cell's identity, else the device id recorded at
  // start-up, else none.
  [[nodiscard]] std::optional<std::string> device_id();
  // Under "session state": whether a session is loaded; whether it is a native one.
  [[nodiscard]] bool has_session();
  [[nodiscard]] bool is_signed_in();
  // Under "session state": whether the daemon generation of credential epoch
  // `epoch` holds the sync vault: a hand-over recorded for that generation with
  // sync ready. A browser session's rounds may record it without "handed_over".
  [[nodiscard]] bool sync_ready_for(std::uint64_t epoch);
  // Each under "session state" for its whole body.
  [[nodiscard]] bool signout_requested();
  // What the status reports of the last contact with the account service.
  void set_online(bool online, std::optional<std::string> last_error);
  [[nodiscard]] std::optional<std::string> workspace_id();
  // The grant minted for the daemon, not yet delivered; none while a sign-out is
  // requested or owed or the session cannot be trusted.
  [[nodiscard]] std::optional<SecretText> daemon_refresh_grant();
  // Arms the adoption for the daemon connection of credential epoch `epoch`: the
  // hand-over state starts again with its session value kept. Signed out, only the
  // mark is cleared.
  void arm_adoption(std::uint64_t epoch);
  // Whether the session may be handed to the daemon now: no sign-out owed, a usable
  // session, and under the lock a trusted session that is neither being signed out nor
  // re-bound, and not refused by the daemon.
  [[nodiscard]] bool can_deliver_session();
  // Takes no lock: stores a consistent record as session.bin. An inconsistent one is
  // "auth.native.invalid_proof" with nothing written; a failed write latches
  // `persistence_failed`: "auth.native.unavailable".
  [[nodiscard]] Result<void, native_transport::NativeErrorCode> persist_if_consistent(
      const cloud::SessionFile& record);
  // Takes no lock: the command-line logout marker stops being in force, then
  // cli-logout-signout.bin is removed (not found is an error too).
  [[nodiscard]] Result<void, vorn::platform::OsError> clear_cli_logout_marker();

  // The session status of `state`, the held "session state"; takes "handover
  // blocker" and "sync vault state" each for its read.
  [[nodiscard]] SessionStatus status_snapshot(const State& state);
  // Lets the sign-in state follow a sign-out, then emits "session:changed" when
  // the status differs from the one published last in what the front end acts on
  // (the change key). The program ends when no manager is registered.
  static void publish_status(const fw::AppHandle& app);

  // The identity load through the identity cell: the current identity, any
  // failure "auth.native.unavailable".
  [[nodiscard]] Result<std::reference_wrapper<const device::DeviceIdentity>, native_transport::NativeErrorCode>
  load_device_identity_locked();
  // The install fence {install_id, authority_epoch} of a new sign-in, under the
  // "Events identity barrier": only while signed out with no daemon sign-out owed
  // ("auth.native.busy"), never-registered.bin removed and auth-install.bin read,
  // given a new epoch when it has none, or created (another writer's file wins).
  // Other failures "auth.native.unavailable", or the identity check's code.
  [[nodiscard]] Result<native_transport::NativeInstallFile, native_transport::NativeErrorCode>
  prepare_install_fence();
  // Turns a redeemed shell grant for `target` into the loaded session, stored as
  // session.bin, the owed sign-out markers cleared, the principal published and the
  // session task woken. On failure memory and the markers stay as they were. The
  // sign-in ids and the hand-over record are wiped on every path.
  [[nodiscard]] Result<void, native_transport::NativeErrorCode> adopt_signin(const cloud::NativeGrant& grant,
                                                                             const cloud::NativeTargetDevice& target,
                                                                             SigninIds ids, cloud::Handover handover);
  // identity.bin and keys.bin read again against the identity already loaded; the
  // caller holds the identity barrier, so nothing is loaded: no identity
  // "auth.native.unavailable", files that differ or cannot be read
  // "device.key_conflict".
  [[nodiscard]] Result<void, native_transport::NativeErrorCode> reload_device_identity_locked();

  // device::SessionManager
  [[nodiscard]] const device::SecretStore& secret_store() const override { return parts_.secret_store; }
  [[nodiscard]] const std::shared_ptr<cloud::CloudClient>& cloud_client() const override {
    return parts_.cloud_client;
  }
  [[nodiscard]] const std::string& app_version() const override { return parts_.app_version; }
  [[nodiscard]] bool session_behind() override;
  [[nodiscard]] bool forbids_signin_work() override;
  [[nodiscard]] bool forbids_session_work() override;

  // events::SessionManager
  [[nodiscard]] std::shared_ptr<events::IdentityBarrier> events_barrier() override { return events_barrier_; }
  // Under "session state", taking no other lock: first records the access token's
  // "sub" as the session's principal when its "ws" and "dev" agree with the session
  // and the loaded identity (session.bin rewritten; a failed write is logged and
  // the principal kept in memory), then decides. The first SignedOut or Known
  // answer is retained.
  [[nodiscard]] events::EventsPrincipal events_principal() override;
  [[nodiscard]] Result<void, std::string> install_events_transition(events::TransitionCallback callback) override;

  // native_transport::SessionManager. The folder of the daemon's device files,
  // auth-install.bin (a damaged one fails with "auth-install.bin is damaged") and the
  // never-registered marker's removal (session/key_conflict.hpp); the other
  // operations answer as unavailable until their code lands.
  [[nodiscard]] std::filesystem::path device_folder() const override;
  [[nodiscard]] Result<void, std::string> clear_never_registered(native_transport::SessionFileContext& files) override;
  [[nodiscard]] Result<std::optional<native_transport::NativeInstallFile>, std::string> read_install_file(
      const std::filesystem::path& folder) override;
  [[nodiscard]] Result<native_transport::InstallWrite, native_transport::NativeErrorCode> write_install_file(
      native_transport::SessionFileContext& files, const native_transport::NativeInstallFile& record,
      bool create_only) override;
  [[nodiscard]] Result<std::string, std::string> session_random_uuid() override;
  // GET "/v1/licence" (session/daemon_session.hpp).
  [[nodiscard]] boost::asio::awaitable<std::optional<native_transport::DaemonSessionStatus>> read_daemon_session_state(
      const api::ApiClient& client, daemon::Supervisor& supervisor,
      const daemon::DaemonConnection& connection) override;
  [[nodiscard]] boost::asio::awaitable<Result<void, std::string>> record_cli_logout_signout() override;
  void publish_status() override;

 private:
  // Both under "session state".
  void adopt_principal(State& state);
  [[nodiscard]] events::EventsPrincipal decide_principal(const State& state);

  const Parts parts_;
  std::shared_ptr<SyncVault> sync_vault_;
  std::shared_ptr<events::IdentityBarrier> events_barrier_ = events::make_identity_barrier();
  device::IdentityChain identity_;
  device::HardwareCache hardware_{device::kHardwareLock};
  NamedLock<KxWalkState> kx_walk_{RankedName{kKxWalkLockName, lock_ranks::kKxWalk}};
  NamedLock<HandoverBlocker> handover_blocker_{RankedName{kHandoverBlockerLockName, lock_ranks::kHandoverBlocker},
                                               HandoverBlocker::None};
  NamedLock<std::optional<std::uint64_t>> cli_logout_note_{
      RankedName{kCliLogoutNoteLockName, lock_ranks::kCliLogoutNote}};
  fw::AsyncMutex cycle_lock_{kCycleLockName};
  fw::AsyncMutex operations_{kOperationsLockName};
  fw::OnePermitWake task_wake_;
  fw::SetOnce<WorkspaceReconciler> workspace_reconciler_;
  fw::SetOnce<events::TransitionCallback> principal_listener_;
  std::atomic<bool> persistence_failed_{false};
  std::atomic<bool> cli_logout_signout_owed_{false};
  std::atomic<bool> cli_signout_running_{false};
  std::atomic<bool> device_keys_write_failed_{false};
  NamedLock<State> state_{RankedName{kSessionStateLockName, lock_ranks::kSessionState}};
};

#ifdef VORN_TEST_HOOKS
// Runs inside adopt_signin right after its install fence; empty removes it.
void set_after_signin_fence_for_tests(std::function<void()> hook);
// Runs inside prepare_install_fence right before it creates auth-install.bin.
void set_before_install_create_for_tests(std::function<void()> hook);
#endif

// An independent copy of `record` made through its text form, which is wiped; a
// record that does not survive the round trip is "auth.native.unavailable".
[[nodiscard]] Result<cloud::SessionFile, native_transport::NativeErrorCode> secure_clone_session(
    const cloud::SessionFile& record);

}  // namespace vorn::desktop::session
