/*
 * Moves the daemon to the shell session's workspace and checks that the move took.
 * reconcile_daemon_workspace drives the work: it takes one connection snapshot, stops early if the
 * daemon was signed out from its command line, then switches and verifies on that same connection.
 * The switch and the verification each arm the adoption for the connection's epoch before they
 * call the daemon, and that epoch ties their results together. The installed callback holds the
 * application weakly and answers with an error once the application is gone.
 */
#include "account/daemon_workspace.hpp"

#include <memory>
#include <utility>

#include "api/api_client.hpp"
#include "delivery_guard/delivery.hpp"
#include "delivery_guard/required_state.hpp"
#include "delivery_guard/sign_out.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "session/daemon_session.hpp"
#include "session/identity_match.hpp"
#include "session/session_errors.hpp"
#include "session/session_manager.hpp"

namespace vorn::desktop::account {
namespace {

namespace asio = boost::asio;
using cloud::CloudError;
using delivery_guard::internal_error;
using native_transport::DaemonSessionStatus;

constexpr std::string_view kUnavailableCode = "workspace.daemon_unavailable";
constexpr std::string_view kUnavailable = "the existing daemon session is unavailable for workspace reconciliation";
constexpr std::string_view kNoAnswer = "the daemon workspace switch did not answer";
constexpr std::string_view kInvalidState = "the daemon returned an invalid workspace state";
constexpr std::string_view kOtherWorkspace = "the daemon returned a different workspace after switching";
constexpr std::string_view kSwitchFailedCode = "workspace.daemon_switch_failed";
constexpr std::string_view kRejected = "the daemon rejected the workspace switch";
constexpr std::string_view kUnverified = "the daemon workspace could not be verified";
constexpr std::string_view kNotAligned = "the shell and daemon workspace did not align after switching";
constexpr std::string_view kChanged = "the daemon connection changed while verifying its workspace";

// The three shared objects every operation here needs.
struct Objects {
  // Shared ownership keeps the three objects alive across the waits of a coroutine that holds this
  // struct.
  std::shared_ptr<daemon::Supervisor> supervisor;
  std::shared_ptr<session::SessionManager> manager;
  std::shared_ptr<api::ApiClient> client;
};

Objects objects_of(const fw::AppHandle& app) {
  constexpr const char* kWhat = "the daemon workspace reconciliation";
  return {delivery_guard::required(app.state<daemon::Supervisor>(), kWhat, "Supervisor"),
          delivery_guard::required(app.state<session::SessionManager>(), kWhat, "SessionManager"),
          delivery_guard::required(app.state<api::ApiClient>(), kWhat, "ApiClient")};
}

// A reply other than 200: the daemon's "error" text as the code, its "details"
// unchanged, a 403 for a daemon holding no session as "workspace.daemon_session_missing".
CloudError rejection(const daemon::DaemonResponse& reply) {
  // Starts as the general failure and is refined below, so a body that is not a JSON object still
  // gives an error with the reply's status.
  CloudError error{std::string(kSwitchFailedCode), std::string(kRejected), static_cast<std::uint16_t>(reply.status),
                   std::nullopt};
  const auto body = json::parse_json_value(reply.body.view());
  if (!body || !body->is_object()) return error;
  if (const json::JsonValue* code = body->find("error"); code && code->as_text()) error.code = *code->as_text();
  if (const json::JsonValue* details = body->find("details")) {
    error.details = *details;
    const json::JsonValue* state = details->is_object() ? details->find("state") : nullptr;
    // Tested last, so it wins over the daemon's own code. A 403 with the error "x" and the details
    // {"state":"signed_out"} gets the missing-session code and keeps its details; the same body
    // under a 409 keeps "x".
    if (reply.status == 403 && state && state->as_text() && *state->as_text() == "signed_out") {
      error.code = std::string(session::kDaemonSessionMissing);
    }
  }
  return error;
}

}  // namespace

asio::awaitable<CliLogoutCheck> daemon_cli_logout_check(const fw::AppHandle& app,
                                                        const daemon::DaemonConnection& connection, bool defer) {
  const Objects found = objects_of(app);
  auto reading = delivery_guard::read_daemon_session_boxed(app.objects(), connection);
  const auto status = co_await std::move(reading);
  if (!status) co_return CliLogoutCheck::proceed;
  auto following = delivery_guard::follow_cli_logout(app, *found.manager, *status, defer);
  co_return co_await std::move(following) ? CliLogoutCheck::signed_out : CliLogoutCheck::proceed;
}

asio::awaitable<Result<DaemonSessionStatus, CloudError>> switch_daemon_workspace(
    const fw::AppHandle& app, const daemon::DaemonConnection& connection, std::string workspace_id) {
  const Objects found = objects_of(app);
  // Done before the request goes out, so that the manager is armed for this epoch before the
  // daemon can change its workspace.
  found.manager->arm_adoption(connection.epoch);
  // Named, not a temporary of the awaited expression: this compiler destroys such
  // a coroutine argument twice.
  api::ApiRequest request{"POST", std::string(kWorkspacesCurrentPath)};
  // `workspace_id` is not moved here, because the daemon's answer is compared with it below.
  request.body = api::RequestBody(json::JsonObjectBuilder().put("workspace_id", workspace_id).finish());
  auto calling = api::daemon_call(*found.client, *found.supervisor, connection, std::move(request));
  const auto reply = co_await std::move(calling);  // its body wiped when released
  if (!reply) co_return fail(internal_error(std::string(kNoAnswer)));
  // Other 2xx answers count as a refusal too, since a status record is expected from a 200.
  if (reply->status != 200) co_return fail(rejection(*reply));
  auto status = session::parse_session_status(*reply);
  if (!status) co_return fail(internal_error(std::string(kInvalidState)));
  // A 200 is not enough: the daemon must name the workspace asked for. If "b" was requested and
  // the answer says "a", the switch fails here and the reconciliation stops before its
  // verification.
  if (status->workspace_id != workspace_id) co_return fail(internal_error(std::string(kOtherWorkspace)));
  co_return std::move(*status);
}

asio::awaitable<Result<void, CloudError>> verify_after_switch(const fw::AppHandle& app, VerificationInput input,
                                                              bool skip) {
  if (skip) co_return Result<void, CloudError>{};
  auto verifying = verify_daemon_workspace(app, std::move(input));
  co_return co_await std::move(verifying);
}

asio::awaitable<Result<void, CloudError>> verify_daemon_workspace(const fw::AppHandle& app, VerificationInput input) {
  const Objects found = objects_of(app);
  session::SessionManager& manager = *found.manager;
  const daemon::DaemonConnection& connection = input.connection;
  // Armed here as well, since the verification takes its connection from `input` and does not rely
  // on an earlier call having armed it.
  manager.arm_adoption(connection.epoch);
  auto reading = delivery_guard::read_daemon_session_boxed(app.objects(), connection);
  const auto status = co_await std::move(reading);
  if (!status) co_return fail(internal_error(std::string(kUnverified)));

  std::optional<std::string> shell_workspace;
  {
    // The id is copied out so that the state lock ends with this block, before the supervisor is
    // asked and the adoption recorded. A shell without a workspace leaves the value empty, which
    // cannot equal the requested id.
    const auto state = manager.lock_state();
    const session::SessionStatus snapshot = manager.status_snapshot(*state);
    if (snapshot.workspace) shell_workspace = snapshot.workspace->id;
  }
  // Two tests of the connection and one of the shell. With an expected epoch of 4 and a connection
  // of epoch 5 the first fails at once; with equal epochs the supervisor must still confirm the
  // connection, and the shell must not have moved to another workspace meanwhile.
  if (connection.epoch != input.expected_epoch || !found.supervisor->ensure_same_connection(connection) ||
      shell_workspace != input.workspace_id) {
    co_return fail(internal_error(std::string(kNotAligned)));
  }
  // The shell's workspace is the requested one now, so the delivery comparison
  // (device, signing key, workspace, then account against the events principal)
  // is the one asked for.
  if (delivery_guard::session_delivery_identity(manager, *status) != session::IdentityMatch::aligned) {
    co_return fail(internal_error(std::string(kNotAligned)));
  }

  // When reconcile_daemon_workspace calls, the first and last terms hold by construction, so the
  // result is whether sync was ready: at epoch 7, readiness recorded for 7 gives true and for 6
  // gives false. A missing delivery epoch equals no number and gives false.
  const bool sync_delivered =
      !input.redelivered && input.sync_key_delivered && input.delivery_epoch == input.expected_epoch;
  // The switch's reset kept the hand-over's session value: the verification
  // confirms the alignment without claiming a hand-over.
  session::HandoverSession kept = session::HandoverSession::none;
  {
    const auto state = manager.lock_state();
    // With no hand-over on record the value stays `none`. It is copied out so that the adoption
    // below runs after this lock is dropped.
    if (state->handover) kept = state->handover->session;
  }
  // No single lock covers all the checks above, so the adoption can still be refused here, and a
  // refusal is an error like the others.
  if (!manager.adopt_daemon_session(app.objects(), connection, kept, status, sync_delivered)) {
    co_return fail(internal_error(std::string(kChanged)));
  }
  co_return Result<void, CloudError>{};
}

// `app` and `workspace_id` are taken by value because the coroutine can run after its caller's own
// variables are gone. The steps below borrow `app` from this frame.
asio::awaitable<Result<void, CloudError>> reconcile_daemon_workspace(fw::AppHandle app, std::string workspace_id) {
  const Objects found = objects_of(app);
  session::SessionManager::publish_status(app);
  auto taken = found.supervisor->connection_snapshot();
  // Without a connection there is no reply to take a status from, so the error carries 0.
  if (!taken) co_return fail(CloudError{std::string(kUnavailableCode), std::string(kUnavailable), 0, std::nullopt});
  // Every later step uses this copy. A reconnect in between is therefore noticed when the
  // verification asks the supervisor about it, and the work does not drift to another connection.
  const daemon::DaemonConnection connection = std::move(*taken);
  // Read before the switch arms the adoption, so it tells how things stood beforehand. The state
  // lock lasts for this one statement.
  const bool sync_was_ready = found.manager->lock_state()->sync_ready_generation == connection.epoch;

  // Deferred: the refreshing caller holds `operations`, which the app's own
  // sign-out would wait for.
  auto checking = daemon_cli_logout_check(app, connection, true);
  // A daemon that was signed out is left where it is: this counts as success and no switch is
  // tried.
  if (co_await std::move(checking) == CliLogoutCheck::signed_out) co_return Result<void, CloudError>{};

  // The id is passed as a copy, because the original is moved into the verification's input
  // afterwards.
  auto switching = switch_daemon_workspace(app, connection, workspace_id);
  if (auto switched = co_await std::move(switching); !switched) co_return fail(std::move(switched).error());

  // In field order, after the id and the connection: the expected epoch, not redelivered, the sync
  // key delivered if sync was ready before, and the delivery epoch. Both epochs are the
  // connection's own, so the verification's epoch test holds here and a replaced connection is
  // left to the supervisor's check.
  VerificationInput input{std::move(workspace_id), connection, connection.epoch, false, sync_was_ready,
                          connection.epoch};
  auto verifying = verify_daemon_workspace(app, std::move(input));
  co_return co_await std::move(verifying);
}

Result<void, std::string> install_workspace_reconciler(const fw::AppHandle& app, session::SessionManager& manager) {
  // The callback is not itself a coroutine. It returns an awaitable whose arguments were moved
  // into that coroutine's frame, so the awaitable does not depend on the callback or its captured
  // `weak` staying alive.
  return manager.set_workspace_reconciler(
      [weak = fw::WeakAppHandle(app)](std::string workspace_id) -> asio::awaitable<Result<void, CloudError>> {
        auto held = weak.lock();
        if (!held) {
          // This inner lambda captures nothing, because its temporary is gone before the returned
          // coroutine runs.
          return []() -> asio::awaitable<Result<void, CloudError>> {
            co_return fail(CloudError{std::string(kUnavailableCode), std::string(kUnavailable), 0, std::nullopt});
          }();
        }
        // The locked handle moves into the reconciliation and keeps the application alive until
        // that has finished.
        return reconcile_daemon_workspace(std::move(*held), std::move(workspace_id));
      });
}

}  // namespace vorn::desktop::account
