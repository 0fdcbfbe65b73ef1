/*
 * Keeps the desktop's cloud session and the daemon's session in agreement by running one round at
 * a time under the manager's cycle_lock. A round settles owed sign-outs first, then a pending
 * workspace rebind, and only then looks at the daemon connection to deliver a grant, mint one, or
 * record what the daemon already holds. The steps share the SessionManager, and a step that
 * returns true ends the round, leaving the rest to a later one. Rounds start from the ticker, from
 * SessionRoundRunner and from daemon status events, and failures are mostly logged and retried by
 * the next round.
 */
#include "lib/session_task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "api/api_client.hpp"
#include "cloud/cloud_client.hpp"
#include "daemon/supervisor.hpp"
#include "daemon/tasks.hpp"
#include "delivery_guard/delivery.hpp"
#include "delivery_guard/handover.hpp"
#include "delivery_guard/required_state.hpp"
#include "delivery_guard/sign_out.hpp"
#include "framework/one_permit_wake.hpp"
#include "json/value.hpp"
#include "log/log.hpp"
#include "native_transport/error_code.hpp"
#include "platform/random.hpp"
#include "session/daemon_session.hpp"
#include "session/identity_match.hpp"
#include "session/key_conflict.hpp"
#include "session/session_errors.hpp"
#include "session/session_manager.hpp"
#include "session/sign_out.hpp"
#include "session/signout_debts.hpp"
#include "session/sync_vault.hpp"
#include "session/unlock_body.hpp"
#include "signin/start.hpp"

namespace vorn::desktop {
namespace {

namespace asio = boost::asio;
using cloud::CloudError;
using session::HandoverSession;
using session::IdentityMatch;
using session::SessionManager;

constexpr std::string_view kTarget = "vorn_desktop_lib";
constexpr std::string_view kUnlockPath = "/v1/sync/keys/unlock";
constexpr std::chrono::seconds kSignedOutDelay{60};
// A signed-in wait is this base plus a random part of kSpreadDelay, so it falls between 3600 and
// 3900 seconds.
constexpr std::chrono::seconds kSignedInDelay{3600};
constexpr std::chrono::seconds kSpreadDelay{300};
// Stands in for a delay that would run past the end of the supervision clock; it equals 10950 days
// of 86400 seconds.
constexpr std::chrono::seconds kFarDeadline{946080000};

// Callers dereference the result without a null check, so they rely on the state being registered
// with the application before a round starts.
template <class T>
std::shared_ptr<T> required(const fw::AppHandle& app, const char* name) {
  return delivery_guard::required(app.state<T>(), "the session task", name);
}

// Gives log text, not the enumerator's spelling: differs reads as "Mismatched". The return after
// the switch covers a value outside the enumerators.
std::string_view match_name(IdentityMatch match) {
  switch (match) {
    case IdentityMatch::aligned:
      return "Aligned";
    case IdentityMatch::unknown:
      return "Unknown";
    case IdentityMatch::signed_out:
      return "SignedOut";
    case IdentityMatch::differs:
      return "Mismatched";
  }
  return "Unknown";
}

// What one round works with.
struct Round {
  fw::AppHandle app;
  // Shared ownership keeps these objects alive across every suspension of the round, which is why
  // the steps can take plain references from them.
  std::shared_ptr<SessionManager> manager;
  std::shared_ptr<daemon::Supervisor> supervisor;
  std::shared_ptr<api::ApiClient> client;
};

// The aligned daemon's newer logout sequence becomes the baseline.
void follow_aligned_logout_seq(SessionManager& manager, const native_transport::DaemonSessionStatus& status,
                               const std::optional<std::uint64_t>& baseline) {
  // Compares two optionals, so a missing baseline differs from any reported number and the first
  // one seen gets stored. Any difference is written, and a daemon that reports no number leaves
  // the baseline untouched.
  if (status.logout_seq && baseline != status.logout_seq) {
    session::write_daemon_logout_baseline(manager.parts().secret_store, status.logout_seq);
  }
}

// A daemon signed out from its command line since the baseline.
bool cli_logout_found(IdentityMatch match, const native_transport::DaemonSessionStatus& status,
                      const std::optional<std::uint64_t>& baseline) {
  // Needs both numbers and a strict increase. With baseline 4 and a reported 5, a signed_out or
  // differs match gives true; 5 against 5 gives false, and so does a missing baseline, since there
  // is nothing to measure from. The null tests come first because the last operand dereferences
  // both.
  return status.logout_seq && match != IdentityMatch::aligned && match != IdentityMatch::unknown && baseline &&
         *baseline < *status.logout_seq;
}

// Step 1: true when the round ends here.
asio::awaitable<bool> settle_requested_signout(const Round& round) {
  SessionManager& manager = *round.manager;
  // Without a request the round simply goes on. With one it ends here whatever the calls below
  // achieve, so no later step can hand a session to the daemon in the same round.
  if (!manager.signout_requested()) co_return false;
  manager.mark_signed_out();
  // The daemon's answer is discarded on purpose of flow: the local sign-out below runs even when
  // the daemon could not be reached.
  auto signing_out = delivery_guard::sign_out_daemon(round.app.objects());
  (void)co_await std::move(signing_out);
  {
    // Taken only after the daemon call, so other users of operations are not held up by it, and
    // released at the end of this block before the status is published.
    auto locking = manager.operations().lock();
    const auto held = co_await std::move(locking);
    // Asked again because the request may have been settled by someone else while this coroutine
    // waited for the daemon and for the lock.
    if (manager.signout_requested()) {
      const bool fenced = manager.lock_state()->fenced_at_start;
      // A session fenced at start or a live browser sign-in goes through the manager's awaited
      // sign-out; everything else needs only the local one.
      if (fenced || manager.is_signed_in()) {
        auto cloud_sign_out = manager.sign_out();
        co_await std::move(cloud_sign_out);
      } else {
        session::sign_out_locally(manager);
      }
    }
  }
  SessionManager::publish_status(round.app);
  co_return true;
}

// Step 2: true when the round ends here.
asio::awaitable<bool> settle_cli_logout_debt(const Round& round) {
  SessionManager& manager = *round.manager;
  if (!manager.cli_logout_signout_owed().load()) co_return false;
  auto taken = round.supervisor->connection_snapshot();
  // With no daemon to ask, the marker on disk decides. If it is absent the round continues and the
  // debt stays; if present the sign-out is recorded, and the round ends even when recording fails,
  // so that the next one tries again.
  if (!taken) {
    if (!session::cli_logout_marker_present(manager.parts().home)) co_return false;
    auto recording = manager.record_cli_logout_signout();
    if (auto recorded = co_await std::move(recording); !recorded) {
      log::warn(kTarget, "cannot finish the sign-out after the command-line logout ({}); will retry",
                recorded.error());
    }
    SessionManager::publish_status(round.app);
    co_return true;
  }
  // No session is left to sign out, so the debt is dropped and the round carries on to its
  // signed-out branch.
  if (!manager.has_session()) {
    (void)manager.clear_cli_logout_marker();
    co_return false;
  }
  const auto baseline = session::read_daemon_logout_baseline(manager.parts().home);
  // The marker is enough evidence by itself, so the daemon's status is not read. A missing
  // baseline is passed as 0.
  if (session::cli_logout_marker_present(manager.parts().home)) {
    auto finishing = delivery_guard::finish_cli_logout_signout(round.app, manager, baseline.value_or(0), false);
    co_await std::move(finishing);
    co_return true;
  }
  auto reading = delivery_guard::read_daemon_session_boxed(round.app.objects(), *taken);
  const auto status = co_await std::move(reading);
  // An unreadable status proves nothing either way: the debt is kept for another round while this
  // one goes on.
  if (!status) co_return false;
  const IdentityMatch match = delivery_guard::session_delivery_identity(manager, *status);
  if (match == IdentityMatch::aligned) {
    follow_aligned_logout_seq(manager, *status, baseline);
  } else if (cli_logout_found(match, *status, baseline)) {
    // The dereference relies on cli_logout_found, which returns true only when a baseline is
    // present.
    auto finishing = delivery_guard::finish_cli_logout_signout(round.app, manager, *baseline, false);
    co_await std::move(finishing);
    co_return true;
  }
  // An aligned daemon passes here too: the debt is settled by what it holds.
  (void)manager.clear_cli_logout_marker();
  co_return false;
}

// Step 4: true when the round ends here.
asio::awaitable<bool> finish_pending_rebind(const Round& round) {
  SessionManager& manager = *round.manager;
  // Until this rebind succeeds the round stops here on each pass, which keeps the later steps from
  // delivering a session for a workspace that is still being changed.
  if (!manager.workspace_rebind_pending()) co_return false;
  auto stepping = delivery_guard::token_step(manager);
  auto stepped = co_await std::move(stepping);
  std::optional<CloudError> failure;
  if (!stepped) failure = std::move(stepped).error();
  // Just this one error earns a second attempt, which checks delivery to the daemon before
  // repeating the token step. Other errors go straight to the deferral below. A failed second
  // attempt replaces the first error, so the log shows the latest cause.
  if (failure && failure->code == session::kDaemonSessionMissing) {
    auto recovering = delivery_guard::delivery_check_and_token_step(round.app, manager);
    auto recovered = co_await std::move(recovering);
    if (recovered) {
      failure.reset();
    } else {
      failure = std::move(recovered).error();
    }
  }
  if (failure) {
    log::warn(kTarget, "workspace refresh reconciliation deferred ({}, HTTP {}); will retry", failure->code,
              failure->status);
    SessionManager::publish_status(round.app);
    co_return true;
  }
  SessionManager::publish_status(round.app);
  co_return false;
}

// Step 7: whether the sync vault key is loaded now.
asio::awaitable<bool> load_vault(const Round& round, session::SessionState state) {
  SessionManager& manager = *round.manager;
  // The state passed in was read earlier, so the sign-out request and the session are checked
  // afresh before any vault work begins.
  if (state != session::SessionState::active || manager.signout_requested()) co_return false;
  if (!manager.has_session() || !manager.session_usable()) co_return false;
  std::shared_ptr<session::SyncVault> vault = manager.sync_vault();
  // Runs on the blocking pool so the load does not stall the thread driving this coroutine. The
  // lambda holds its own shared_ptr, which keeps the vault alive until the load has finished.
  auto loading = daemon::run_blocking(round.app.blocking_pool().get_executor(),
                                      [vault] { return session::sync_vault_load(*vault); });
  const auto loaded = co_await std::move(loading);
  // A load that failed counts the same as a vault that is not loaded.
  co_return loaded.value_or(false);
}

// The daemon call of `path` with a secret body on `connection`.
asio::awaitable<Result<daemon::DaemonResponse, std::string>> post_secret(const Round& round,
                                                                        const daemon::DaemonConnection& connection,
                                                                        std::string_view path, SecretBytes body) {
  // Named, not a temporary of the awaited expression: this compiler destroys such
  // a coroutine argument twice.
  api::ApiRequest request{"POST", std::string(path)};
  request.body = api::RequestBody(std::move(body));
  auto calling = api::daemon_call(*round.client, *round.supervisor, connection, std::move(request));
  co_return co_await std::move(calling);
}

// Step 12: the waiting grant to the daemon.
asio::awaitable<void> deliver_grant(const Round& round, const daemon::DaemonConnection& connection,
                                    SecretText grant) {
  SessionManager& manager = *round.manager;
  auto preparing = delivery_guard::prepare_handover(round.app.objects(), connection, std::move(grant), true);
  auto prepared = co_await std::move(preparing);
  // Preparation has three outcomes: an error, which is logged and published; success with an empty
  // value, which means there is nothing to send; and success with a body.
  if (!prepared) {
    log::error(kTarget, "no hand-over to the daemon: {} (HTTP {}); the daemon keeps its own keys",
               prepared.error().code, prepared.error().status);
    SessionManager::publish_status(round.app);
    co_return;
  }
  if (!*prepared) co_return;
  SecretBytes body = std::move(**prepared);
  // The body is built with the member only when a key goes with it.
  const bool sync_delivered = body.view().find(R"("sync_vault_key":)") != std::string_view::npos;
  // The body is moved away here, so the search for the key member has to come before this line.
  auto calling = post_secret(round, connection, delivery_guard::kDaemonSessionPath, std::move(body));
  const auto reply = co_await std::move(calling);
  if (!reply) {
    log::warn(kTarget, "session hand-over failed ({}); will retry", reply.error());
    co_return;
  }
  const session::DaemonSessionReply answer = session::classify_session_status_response(*reply);
  using Kind = session::DaemonSessionReply::Kind;
  switch (answer.kind) {
    case Kind::OtherStatus:
      log::warn(kTarget, "daemon answered {} to {}; will retry", answer.http_status,
                delivery_guard::kDaemonSessionPath);
      break;
    // The only outcome that discards the grant. A failed call or another HTTP status keeps it, so
    // the next round can offer the same grant again.
    case Kind::Unauthorized:
      log::warn(kTarget, "daemon could not adopt the cloud session ({}); token dropped", answer.error);
      manager.discard_daemon_grant();
      break;
    case Kind::Status:
    // A reply that could not be read is still handled as an adoption. When no status came with it,
    // the baseline is written as empty and the device is logged as "unknown".
    case Kind::Unreadable: {
      const std::optional<std::uint64_t> logout_seq = answer.status ? answer.status->logout_seq : std::nullopt;
      session::write_daemon_logout_baseline(manager.parts().secret_store, logout_seq);
      const std::string device =
          answer.status && answer.status->device_id ? *answer.status->device_id : std::string("unknown");
      log::info(kTarget, "daemon adopted the cloud session (daemon device id {})", device);
      (void)manager.adopt_daemon_session(round.app.objects(), connection, HandoverSession::handed_over,
                                         answer.status, sync_delivered);
      break;
    }
  }
}

// Steps 11.3 to 11.5 under the held `operations`: the mint at the account service.
asio::awaitable<Result<void, CloudError>> mint(const Round& round, bool native) {
  SessionManager& manager = *round.manager;
  // A browser sign-in never mints a daemon session; it gets a 503-style error before any token is
  // fetched.
  if (native) {
    co_return fail(CloudError{"auth.native.unavailable", std::string(session::kNativeRecoveryRequired), 503, {}});
  }
  // If no device registration can be built, the mint stops before a token is requested.
  if (auto record = session::build_device_registration(manager); !record) co_return fail(std::move(record).error());
  auto fetching = manager.fresh_access_token(false);
  auto fresh = co_await std::move(fetching);
  if (!fresh) co_return fail(std::move(fresh).error());
  // When fetching the token caused a refresh, the function reports success without posting to the
  // sessions path, and no new grant is stored by the code below.
  if (fresh->refreshed) co_return Result<void, CloudError>{};
  const std::shared_ptr<cloud::CloudClient>& client = manager.parts().cloud_client;
  if (!client) co_return fail(delivery_guard::internal_error("no account-service client"));
  auto minting = cloud::post_for_refresh_reply(*client, std::string(delivery_guard::kSessionsPath),
                                               cloud::CloudBody(json::JsonObjectBuilder().finish()),
                                               std::move(fresh->token));
  auto minted = co_await std::move(minting);
  if (!minted) co_return fail(std::move(minted).error());
  {
    // Held from reading the old principal until the change is announced and saved, so the value in
    // previous is still the one being replaced. The barrier is taken before the state lock; keep
    // that order.
    const auto barrier = manager.events_barrier()->lock_or_die();
    const events::EventsPrincipal previous = manager.events_principal();
    bool stored = false;
    {
      // This narrow scope releases the state lock before the notification and the file write
      // below.
      auto state = manager.lock_state();
      // The session can disappear while the request is in flight. The minted grant is then not
      // stored, nobody is notified and no file is written.
      if (state->session) {
        state->session->daemon_refresh = std::move(minted->refresh);
        stored = true;
      }
    }
    if (stored) {
      manager.notify_principal_change(previous, false);
      manager.write_session_file();
    }
  }
  manager.reset_handover(HandoverSession::pending);
  log::info(session::kLogTarget, "daemon session minted; waiting for the daemon to adopt it");
  co_return Result<void, CloudError>{};
}

// Step 11: mint, or deliver a grant found waiting.
asio::awaitable<void> mint_or_deliver(const Round& round, const daemon::DaemonConnection& connection, bool native) {
  SessionManager& manager = *round.manager;
  std::optional<SecretText> waiting;
  {
    auto locking = manager.operations().lock();
    const auto held = co_await std::move(locking);
    // Checked after the lock is obtained, because a sign-out may have started while this coroutine
    // was waiting for it.
    if (manager.signout_requested() || manager.signout_pending() || !manager.has_session()) co_return;
    waiting = manager.daemon_refresh_grant();
    // Minting happens with operations held, and the round ends afterwards in success and failure
    // alike. A freshly minted grant is therefore picked up by a later round, not sent from here.
    if (!waiting) {
      auto minting = mint(round, native);
      if (auto minted = co_await std::move(minting); !minted) {
        log::warn(kTarget, "the daemon is signed out but its session could not be minted ({}, HTTP {}); will retry",
                  minted.error().code, minted.error().status);
      }
      co_return;
    }
  }
  // Delivery starts once the lock has been released, using the grant taken under it.
  auto delivering = deliver_grant(round, connection, std::move(*waiting));
  co_await std::move(delivering);
}

// Step 13: whether the daemon took the sync vault key.
asio::awaitable<bool> hand_vault_over(const Round& round, const daemon::DaemonConnection& connection) {
  auto body = session::sync_vault_unlock_body(*round.manager);
  if (!body) {
    log::debug(kTarget, "sync vault not delivered: no vault key or principal yet");
    co_return false;
  }
  auto calling = post_secret(round, connection, kUnlockPath, std::move(*body));
  const auto reply = co_await std::move(calling);
  if (!reply) {
    log::warn(kTarget, "sync vault delivery failed ({}); will retry", reply.error());
    co_return false;
  }
  // Only 204 counts as taken. Any other status returns false, and its error code is parsed from
  // the body just for the log.
  if (reply->status == 204) {
    log::info(kTarget, "sync vault handed to this daemon generation");
    co_return true;
  }
  const std::string code = session::parse_session_error_code(
      reply->body.view());
  log::warn(kTarget, "daemon answered {} to {} ({}); sync stays locked", reply->status, kUnlockPath, code);
  co_return false;
}

// Step 10: decide from what the daemon holds, and act.
asio::awaitable<void> decide(const Round& round, const daemon::DaemonConnection& connection, bool vault_loaded,
                             bool sync_ready) {
  SessionManager& manager = *round.manager;
  if (!manager.can_deliver_session()) co_return;
  auto reading = manager.read_daemon_session_state(*round.client, *round.supervisor, connection);
  const auto status = co_await std::move(reading);
  if (!status) {
    log::debug(kTarget, "the daemon's session state cannot be read; the hand-over is deferred");
    co_return;
  }
  const IdentityMatch match = delivery_guard::session_delivery_identity(manager, *status);
  const auto baseline = session::read_daemon_logout_baseline(manager.parts().home);
  if (match == IdentityMatch::aligned) follow_aligned_logout_seq(manager, *status, baseline);
  // Cannot be true for an aligned daemon, so the baseline update above and this sign-out never
  // both happen in one round.
  if (cli_logout_found(match, *status, baseline)) {
    auto finishing = delivery_guard::finish_cli_logout_signout(round.app, manager, *status->logout_seq, false);
    co_await std::move(finishing);
    co_return;
  }
  const bool native = manager.is_signed_in();
  // Asked a second time because reading the daemon's state suspended the coroutine. If delivery is
  // no longer possible quiet becomes true and blocks minting; otherwise it is true just for a
  // browser sign-in.
  const bool quiet = manager.can_deliver_session() ? native : true;
  // Records the daemon's present session without a hand-over. It captures by reference and must
  // not outlive this call.
  const auto adopt = [&](bool sync_delivered) {
    (void)manager.adopt_daemon_session(round.app.objects(), connection, HandoverSession::none, status,
                                       sync_delivered);
  };
  switch (match) {
    case IdentityMatch::unknown:
      adopt(false);
      break;
    case IdentityMatch::signed_out:
      // A browser sign-in cannot mint, so it records that a hand-over is owed. Later rounds stop
      // at pending_handover for as long as that is outstanding.
      if (native) {
        if (auto owed = manager.ensure_handover_op(); !owed) {
          log::warn(kTarget, "cannot owe a daemon hand-over ({})", native_transport::log_name(owed.error()));
        } else {
          log::info(kTarget, "the daemon is signed out under a browser sign-in; a fresh hand-over is owed");
        }
      } else if (!quiet) {
        auto acting = mint_or_deliver(round, connection, native);
        co_await std::move(acting);
      }
      break;
    case IdentityMatch::differs:
      if (native) {
        log::warn(kTarget,
                  "the daemon is not signed in under this browser sign-in ({}); a browser session never mints a "
                  "daemon session, so it stays unready until the next browser sign-in",
                  match_name(match));
      } else if (!quiet) {
        log::info(kTarget, "daemon identity or workspace differs from this shell; handing over the shell's keys and "
                           "session");
        auto acting = mint_or_deliver(round, connection, native);
        co_await std::move(acting);
      }
      break;
    case IdentityMatch::aligned:
      // With no key loaded there is nothing to hand over, so the daemon is adopted with whatever
      // sync readiness this epoch already had.
      if (!vault_loaded) {
        adopt(sync_ready);
      } else if (native) {
        // A browser sign-in sends the vault key through its own unlock call, and the adoption
        // records whether that worked. A shell without one goes through the grant path further
        // down instead.
        if (sync_ready) {
          adopt(true);
        } else {
          auto handing = hand_vault_over(round, connection);
          adopt(co_await std::move(handing));
        }
      } else if (quiet || sync_ready) {
        adopt(sync_ready);
      } else {
        log::info(kTarget, "the daemon's session is aligned; the sync vault goes to this process generation");
        auto acting = mint_or_deliver(round, connection, native);
        co_await std::move(acting);
      }
      break;
  }
}

// Steps 6 to 13, from the daemon connection on; step 14 is the caller's.
asio::awaitable<void> bring_daemon_in_line(const Round& round) {
  SessionManager& manager = *round.manager;
  auto taken = round.supervisor->connection_snapshot();
  // No connection is an ordinary state here, logged at debug level; the next round tries again.
  if (!taken) {
    log::debug(kTarget, "session hand-over deferred: {}", taken.error());
    co_return;
  }
  const daemon::DaemonConnection connection = std::move(*taken);
  session::SessionState state;
  {
    // The lock covers just the copy of the state, so it is not held across the await that follows.
    const auto held = manager.lock_state();
    state = manager.status_snapshot(*held).state;
  }
  auto loading = load_vault(round, state);
  const bool vault_loaded = co_await std::move(loading);

  const bool sync_ready = manager.sync_ready_for(connection.epoch);
  std::optional<std::uint64_t> observed;
  {
    const auto held = manager.lock_state();
    const session::SessionStatus snapshot = manager.status_snapshot(*held);
    // Taken before arm_adoption so that it shows which daemon generation the status named until
    // now. If observed is empty or, say, 3 while the epoch is 4, the status is published again.
    if (snapshot.daemon) observed = snapshot.daemon->generation;
  }
  manager.arm_adoption(connection.epoch);
  if (observed != connection.epoch) SessionManager::publish_status(round.app);

  if (manager.daemon_refresh_grant()) {
    auto aligning = delivery_guard::read_daemon_alignment(round.app, connection, manager);
    const auto aligned = co_await std::move(aligning);
    // An aligned daemon needs no delivery, and one whose alignment could not be read must not be
    // sent a grant blindly.
    if (!aligned || *aligned) co_return;
    // Fetched anew because the grant may have been used or dropped during the alignment check.
    if (auto grant = manager.daemon_refresh_grant()) {
      auto delivering = deliver_grant(round, connection, std::move(*grant));
      co_await std::move(delivering);
    }
    // While a grant was waiting, decide is not reached in this round, so no second grant gets
    // minted beside it.
    co_return;
  }
  auto deciding = decide(round, connection, vault_loaded, sync_ready);
  co_await std::move(deciding);
}

}  // namespace

// Both callers hold cycle_lock around this coroutine; a new caller must do the same, or two rounds
// could interleave at their suspension points.
asio::awaitable<void> session_task_step(fw::AppHandle app) {
  Round round{app, required<SessionManager>(app, "SessionManager"), required<daemon::Supervisor>(app, "Supervisor"),
              required<api::ApiClient>(app, "ApiClient")};
  SessionManager& manager = *round.manager;

  // Sign-outs come first so that no session is delivered that the user or the command line has
  // already ended.
  auto settling = settle_requested_signout(round);
  if (co_await std::move(settling)) co_return;
  auto settling_cli = settle_cli_logout_debt(round);
  if (co_await std::move(settling_cli)) co_return;

  if (!manager.has_session()) {
    // Repeated on every signed-out round, with the result ignored, so a daemon that missed one
    // sign-out gets another on the next tick.
    auto signing_out = delivery_guard::sign_out_daemon(app.objects());
    (void)co_await std::move(signing_out);
    co_return;
  }
  if (manager.signout_pending()) co_return;

  auto rebinding = finish_pending_rebind(round);
  if (co_await std::move(rebinding)) co_return;

  if (manager.pending_handover()) co_return;

  auto aligning = bring_daemon_in_line(round);
  co_await std::move(aligning);
  SessionManager::publish_status(app);
}

asio::awaitable<void> run_session_refresh_task(fw::AppHandle app) {
  const auto manager = required<SessionManager>(app, "SessionManager");
  auto locking = manager->cycle_lock().lock();
  // Lives until the coroutine returns, so the lock spans the whole step.
  const auto held = co_await std::move(locking);
  auto stepping = session_task_step(app);
  co_await std::move(stepping);
}

asio::awaitable<void> session_round_task(fw::AppHandle app) {
  auto running = run_session_refresh_task(std::move(app));
  co_await std::move(running);
}

std::chrono::nanoseconds session_ticker_delay(bool has_session, std::uint32_t u) {
  if (!has_session) return kSignedOutDelay;
  // Dividing by the largest 32-bit value puts r in 0 to 1 with both ends included. For u = 0 the
  // wait is 3600 s, for u = 2147483648 about 3750 s, and for u = 4294967295 exactly 3900 s.
  const double r = static_cast<double>(u) / 4294967295.0;
  const auto spread = std::chrono::duration_cast<std::chrono::nanoseconds>(kSpreadDelay);
  return kSignedInDelay + std::chrono::nanoseconds(static_cast<std::int64_t>(r * static_cast<double>(spread.count())));
}

std::chrono::nanoseconds session_ticker_delay(bool has_session) {
  if (!has_session) return kSignedOutDelay;
  std::array<unsigned char, 4> bytes{};
  // RAND_bytes is tried only when the platform source fails. If both fail the process aborts
  // instead of continuing with the zeroed bytes.
  if (!platform::fill_random(std::span<unsigned char>(bytes)) &&
      RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::fputs("internal error: no random source for the session task's delay\n", stderr);
    std::abort();
  }
  // The first byte is the lowest, so 1, 0, 0, 0 gives 1. Each byte is widened before its shift,
  // since shifting a promoted int by 24 could reach the sign bit.
  const std::uint32_t u = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
                          static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  return session_ticker_delay(true, u);
}

std::chrono::nanoseconds session_ticker_wait(daemon::SupervisionTime now, std::chrono::nanoseconds delay) {
  // Measures the room left instead of adding first, because now + delay could itself overflow.
  const auto room = daemon::SupervisionTime::max() - now;
  if (delay > room) return kFarDeadline;
  return delay;
}

asio::awaitable<void> session_ticker(fw::WeakAppHandle source) {
  for (;;) {
    std::chrono::nanoseconds delay{};
    // A plain pointer, since it is used after the strong handles of the inner scope are gone.
    fw::OnePermitWake* wake = nullptr;
    {
      // Locked anew on each pass and dropped before the wait, so an idle ticker does not keep the
      // application alive. When the application is gone the loop ends.
      const auto app = source.lock();
      if (!app) co_return;
      const auto manager = required<SessionManager>(*app, "SessionManager");
      {
        auto locking = manager->cycle_lock().lock();
        const auto held = co_await std::move(locking);
        auto stepping = session_task_step(*app);
        co_await std::move(stepping);
        // Published here as well because several branches of the step return without doing so.
        SessionManager::publish_status(*app);
        // Read after the step and still under the lock, so a sign-out settled in this round
        // already gives the 60-second delay.
        delay = session_ticker_delay(manager->has_session());
        wake = &manager->task_wake();
      }
      // Started after cycle_lock is released, so the resumed sign-in does not begin while this
      // round still holds it.
      signin::spawn_signin_resume(*app);
    }
    // The manager, held by the application's objects, outlives the runtime's threads;
    // destroyed at exit it drops this wait, and the ticker with it.
    const auto wait = session_ticker_wait(daemon::supervision_clock()->now(), delay);
    // Rounded up to whole milliseconds so the timeout is never shorter than asked; 1 ns becomes 1
    // ms. The result is ignored because a wake and a timeout both lead to the next round.
    auto waiting = wake->wait_for(std::chrono::ceil<std::chrono::milliseconds>(wait));
    (void)co_await std::move(waiting);
  }
}

asio::awaitable<void> SessionRoundRunner::run() {
  auto app = app_();
  // An empty result means there is no application to work on, and the run ends without a round.
  if (!app) co_return;
  auto running = run_session_refresh_task(std::move(*app));
  co_await std::move(running);
}

void resync_on_daemon_status(const fw::AppHandle& app, AppSource source) {
  app.listen(std::string(daemon::kStatusEvent), [source = std::move(source)](std::string_view) {
    // Resolved at each event, not at registration, so an event that arrives once the application
    // is gone does nothing.
    auto held = source();
    if (!held) return;
    // Posted, never begun on the emitting thread: the emitter may hold locks that
    // come after `cycle_lock`.
    asio::post(held->runtime(), [app = *held] { asio::co_spawn(app.runtime(), session_round_task(app), asio::detached); });
  });
}

}  // namespace vorn::desktop
