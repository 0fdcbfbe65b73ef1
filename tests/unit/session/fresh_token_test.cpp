// The fresh access token against the account-service stand-in over real folders:
// when the stored token is reused and when a refresh runs, the refusals, two callers
// at once, the session's usability, and the daemon's workspace reconciliation with a
// recording reconciler in the manager's slot. Each case has a home of its own with
// the session clock fixed through its seam, and every call holds `operations` as
// its callers do.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/clock.hpp"
#include "manual_clock.hpp"
#include "refresh_home.hpp"
#include "session/fresh_token.hpp"
#include "session/reconciliation.hpp"
#include "session/session_errors.hpp"

namespace vorn::desktop::session {
namespace {

using namespace test;
using cloud::CloudError;
using FreshResult = Result<FreshToken, CloudError>;
using ReconcileResult = Result<void, CloudError>;

// Password sessions refresh here and native ones at kNativeRefreshPath, so the target of a request
// tells which way a refresh went.
constexpr std::string_view kBearerPath = "/v1/auth/refresh";
// Plain text without claims, so nothing about its expiry can be read from it; a session's
// access_exp is the only source.
constexpr std::string_view kStoredAccess = "stored-access";
constexpr std::string_view kOtherEpoch = "5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9";
constexpr std::string_view kOtherWorkspace = "2d3e4f5a-6b7c-4d8e-9f0a-1b2c3d4e5f6a";
// 2100-01-01T00:00:00Z
constexpr std::uint64_t kFarFuture = 4102444800;
// 2030-01-01T00:00:00Z
constexpr std::uint64_t kReconciledAt = 1893456000;
// The fixture session's token has just expired.
constexpr auto kExpiredNow = static_cast<std::uint64_t>(fixture::kSessionExp);

// The call as its callers make it, holding `operations` throughout; `waiting` is
// set just before the wait for the lock begins.
asio::awaitable<FreshResult> holding_operations(SessionManager& manager, bool force,
                                                std::promise<void>* waiting = nullptr) {
  if (waiting) waiting->set_value();
  auto locking = manager.operations().lock();
  // The lock stays in the coroutine's frame until the result is returned, so a second caller
  // enters only after the first has finished its refresh.
  const auto held = co_await std::move(locking);
  auto call = manager.fresh_access_token(force);
  co_return co_await std::move(call);
}

FreshResult fresh_token(RefreshHome& home, bool force = false) {
  return run_task(holding_operations(home.manager(), force));
}

// Runs the reconciliation alone, with no refresh before it. The token is a local of this coroutine
// and so lives until the awaited call is done.
asio::awaitable<ReconcileResult> reconcile_holding_operations(SessionManager& manager) {
  auto locking = manager.operations().lock();
  const auto held = co_await std::move(locking);
  const SecretText token(kStoredAccess);
  auto call = reconcile_workspace_after_refresh(manager, token);
  co_return co_await std::move(call);
}

// Lists the requests in the server's order as "METHOD target". An empty list means that nothing
// was sent.
std::vector<std::string> targets(const RefreshHome& home) {
  std::vector<std::string> seen;
  for (const auto& request : home.server.requests()) seen.push_back(request.method + " " + request.target);
  return seen;
}

// A password session (v 1, no native part) of the fixture account.
cloud::SessionFile password_session(std::optional<std::int64_t> access_exp) {
  // access_exp is the caller's choice: nullopt gives a session whose token has no known expiry,
  // which is reused until a refresh is forced.
  cloud::SessionFile file;
  file.v = 1;
  file.email = std::string(fixture::kSessionEmail);
  file.refresh = SecretText(fixture::kSessionRefresh);
  file.access = SecretText(kStoredAccess);
  file.access_exp = access_exp;
  file.workspace = cloud::WorkspaceRef{std::string(fixture::kSessionWorkspaceId), "Team Blue"};
  file.signed_in_at = "2024-02-29T11:00:00Z";
  file.principal_user_id = std::string(fixture::kSessionAccountId);
  return file;
}

// The fixture's native session with its access token expiring at `exp`.
cloud::SessionFile native_expiring(const RefreshHome& home, std::int64_t exp) {
  cloud::SessionFile file = home.session();
  // The tokens stand both in the grant and at the top of the record, so all the copies and
  // access_exp are set from the same grant and cannot disagree.
  file.native->grant = home.grant({.exp = exp});
  file.refresh = file.native->grant.refresh;
  file.access = file.native->grant.access;
  file.access_exp = exp;
  return file;
}

// A bearer token of the fixture account for `device_id`, in `ws` when given.
std::string bearer_token(std::string_view device_id, std::optional<std::string_view> ws, std::int64_t exp) {
  // Without `ws` the claim is left out altogether, which is how a test gets a refreshed session
  // with no workspace to reconcile to.
  json::JsonObjectBuilder claims;
  claims.put("sub", fixture::kSessionAccountId).put("dev", device_id).put("exp", exp);
  if (ws) claims.put("ws", *ws);
  return fixture::access_token(claims.finish());
}

// The answer carries no expiry field, so the new access_exp can only come from the token's own
// "exp" claim. The token is spliced in unescaped and must hold no quotes or backslashes.
ScriptedReply bearer_reply(const std::string& access) {
  return {ScriptedReply::Kind::Answer, 200, {}, R"({"access":")" + access + R"(","refresh":")" +
                                                    std::string(kNewRefresh) + R"("})"};
}

void script_bearer(RefreshHome& home, const std::string& access) {
  home.server.script("POST", std::string(kBearerPath), bearer_reply(access));
}

// What the reconciler in the manager's slot was asked, and how it answers.
struct Reconciler {
  std::vector<std::string> calls;
  // When empty, the reconciler succeeds.
  std::optional<CloudError> failure;
  // Runs after the call is recorded and before the answer, in place of whatever else may happen
  // while the daemon works.
  std::function<void()> meanwhile;
};

// Both parameters are taken by value so that the coroutine's frame owns them; the lambda that
// starts it returns before the work is done.
asio::awaitable<ReconcileResult> reconcile_recorded(std::shared_ptr<Reconciler> reconciler, std::string workspace_id) {
  reconciler->calls.push_back(std::move(workspace_id));
  if (reconciler->meanwhile) reconciler->meanwhile();
  if (reconciler->failure) co_return fail(*reconciler->failure);
  co_return ReconcileResult{};
}

std::shared_ptr<Reconciler> install_reconciler(SessionManager& manager) {
  auto reconciler = std::make_shared<Reconciler>();
  // The slot must accept the reconciler, or the test would run without one. The lambda shares
  // ownership of the record with the test, which reads the calls afterwards.
  EXPECT_TRUE(manager.set_workspace_reconciler(
      [reconciler](std::string id) { return reconcile_recorded(reconciler, std::move(id)); }));
  return reconciler;
}

// Puts an outcome into one string, such as "unauthorized / signed out / 401", so a single
// comparison covers code, message and status. An unexpected success reads "token" and fails that
// comparison visibly.
std::string error_of(const FreshResult& result) {
  if (result) return "token";
  const CloudError& e = result.error();
  return e.code + " / " + e.message + " / " + std::to_string(e.status);
}

TEST(FreshAccessToken, the_stored_token_is_reused_only_while_more_than_30_s_remain) {
  enum class Session { native, password };
  struct Case {
    std::string what;
    Session session;
    std::optional<std::int64_t> access_exp;
    std::uint64_t now;
    bool force = false;
    bool switch_pending = false;
    bool refreshed;
  };
  const std::string native_request = "POST " + std::string(kNativeRefreshPath);
  const std::string bearer_request = "POST " + std::string(kBearerPath);
  // With an expiry of 100, at 70 exactly 30 s remain and a refresh runs; at 69 there are 31 and
  // the stored token is returned. A token without access_exp is reused even in 2100 unless forced.
  // Force or a pending switch refreshes a token that still has 3600 s.
  const Case cases[] = {
      {"native, 30 s left", Session::native, 100, 70, false, false, true},
      {"native, 31 s left", Session::native, 100, 69, false, false, false},
      {"password without access_exp", Session::password, std::nullopt, kFarFuture, false, false, false},
      {"password without access_exp, forced", Session::password, std::nullopt, kFarFuture, true, false, true},
      {"native, fresh, forced", Session::native, kFarFuture + 3600, kFarFuture, true, false, true},
      {"native, fresh, switch pending", Session::native, kFarFuture + 3600, kFarFuture, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RefreshHome home(c.now);
    // This lies past every stored expiry in the table, for example 70 + 7200 = 7270 against 100,
    // so the new token always differs from the stored one.
    const auto new_exp = static_cast<std::int64_t>(c.now) + 7200;
    cloud::SessionFile session;
    std::string new_token;
    if (c.session == Session::native) {
      session = native_expiring(home, *c.access_exp);
      home.script(home.granting({.exp = new_exp}));
      new_token = std::string(home.grant({.exp = new_exp}).access.view());
    } else {
      // A password refresh sends the device id, so the identity has to be loaded first; the
      // scripted token then names the same device.
      ASSERT_TRUE(device::ensure_device_identity(home.manager()));
      session = password_session(c.access_exp);
      new_token = bearer_token(home.device().device_id, fixture::kSessionWorkspaceId, new_exp);
      script_bearer(home, new_token);
    }
    session.workspace_switch_pending = c.switch_pending;
    // Copied before the session is installed, to compare with the token that comes back.
    const std::string stored(session.access->view());
    home.install(session);

    const FreshResult fresh = fresh_token(home, c.force);
    ASSERT_TRUE(fresh) << error_of(fresh);
    EXPECT_EQ(fresh->refreshed, c.refreshed);
    EXPECT_FALSE(fresh->rebind);
    EXPECT_EQ(fresh->token.view(), c.refreshed ? new_token : stored);
    std::vector<std::string> expected;
    // A reply is scripted in every case, so a refresh that should not have run would succeed and
    // show up here as a request too many.
    if (c.refreshed) expected.push_back(c.session == Session::native ? native_request : bearer_request);
    EXPECT_EQ(targets(home), expected);
    if (c.refreshed) {
      EXPECT_EQ(home.stored()->access->view(), new_token);
    }
  }
}

TEST(FreshAccessToken, a_password_session_is_refreshed_with_its_refresh_token_and_the_device_id) {
  {
    SCOPED_TRACE("the identity loaded");
    RefreshHome home(kExpiredNow);
    ASSERT_TRUE(device::ensure_device_identity(home.manager()));
    // The clock stands exactly at the token's expiry, so no time remains and the refresh runs
    // without being forced.
    home.install(password_session(fixture::kSessionExp));
    const std::string token = bearer_token(home.device().device_id, fixture::kSessionWorkspaceId,
                                           fixture::kSessionExp + 3600);
    script_bearer(home, token);

    const FreshResult fresh = fresh_token(home);
    ASSERT_TRUE(fresh) << error_of(fresh);
    EXPECT_EQ(fresh->token.view(), token);
    const auto requests = home.server.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].target, kBearerPath);
    // The body is compared as text, so an additional field or another key order fails too.
    EXPECT_EQ(requests[0].body, R"({"device_id":")" + home.device().device_id + R"(","refresh":")" +
                                    std::string(fixture::kSessionRefresh) + R"("})");
    const auto stored = home.stored();
    ASSERT_TRUE(stored);
    // The answer replaces the refresh token as well, and the stored record must hold the new one
    // for the next refresh.
    EXPECT_EQ(stored->refresh.view(), kNewRefresh);
    // The answer itself names no expiry; this value is read from the new token's claims.
    EXPECT_EQ(stored->access_exp, fixture::kSessionExp + 3600);
  }
  {
    SCOPED_TRACE("no device id anywhere");
    RefreshHome home(kExpiredNow);
    home.install(password_session(fixture::kSessionExp));
    script_bearer(home, "unused");
    // Checks the premise: no identity is loaded and no id was recorded at start-up, so both
    // sources are empty.
    ASSERT_FALSE(home.manager().device_id());

    EXPECT_EQ(error_of(fresh_token(home)), "device.fingerprint_unavailable / no device id / 0");
    // The missing id is noticed before anything is sent, though a reply was waiting.
    EXPECT_TRUE(home.server.requests().empty());
  }
}

TEST(FreshAccessToken, a_pending_sign_out_or_no_session_is_refused_before_any_request) {
  struct Case {
    std::string what;
    std::function<void(RefreshHome&)> arrange;
    std::string error;
  };
  const std::string pending = "unauthorized / local sign-out is pending / 401";
  const Case cases[] = {
      {"sign-out requested, password session",
       [](RefreshHome& h) {
         // Unforced, this session's token would simply be reused. The test forces a refresh, so an
         // empty request list means that the refusal came first.
         h.install(password_session(std::nullopt));
         h.manager().lock_state()->signout_requested = true;
       },
       pending},
      {"sign-out owed, native session",
       [](RefreshHome& h) {
         h.install(h.session());
         h.manager().lock_state()->signout_owed = true;
       },
       pending},
      {"no session", [](RefreshHome&) {}, "unauthorized / signed out / 401"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RefreshHome home(kFarFuture);
    // With a reply ready, a native refresh that slipped past the check would succeed and be
    // noticed.
    home.script(home.granting({}));
    c.arrange(home);
    EXPECT_EQ(error_of(fresh_token(home, true)), c.error);
    EXPECT_TRUE(home.server.requests().empty());
  }
}

TEST(FreshAccessToken, a_failed_native_refresh_needs_recovery_with_the_status_of_its_code) {
  struct Case {
    std::string code;
    unsigned status;
    std::uint16_t answered;
  };
  // The server's status is not passed on: 410 becomes 401 and 409 becomes 503, with the same code
  // and message for the caller in both cases.
  const Case cases[] = {{"auth.native.expired", 410, 401}, {"auth.native.busy", 409, 503}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    RefreshHome home;
    home.install(home.session());
    home.script({ScriptedReply::Kind::Answer, c.status, {}, R"({"error":")" + c.code + R"(","message":"no"})"});

    EXPECT_EQ(error_of(fresh_token(home, true)),
              "auth.native.unavailable / Native session recovery is required. / " + std::to_string(c.answered));
    // A single request shows that the failure was not retried within the call.
    EXPECT_EQ(home.server.requests().size(), 1U);
  }
}

TEST(FreshAccessToken, two_callers_at_once_send_one_refresh_and_get_the_same_token) {
  RefreshHome home(kExpiredNow);
  home.install(home.session());
  // The held reply keeps the first caller inside its refresh, with `operations` locked, until
  // release() is called.
  home.script(home.granting({}, ScriptedReply::Kind::Hold));
  const std::string new_token(home.grant({}).access.view());

  asio::io_context io;
  std::promise<void> second_waiting;
  auto waiting = second_waiting.get_future();
  // Both callers are queued on one io_context before it runs. One thread then takes them in order,
  // so the first gets the lock and the second has to wait for it.
  auto first = asio::co_spawn(io, holding_operations(home.manager(), false), asio::use_future);
  auto second = asio::co_spawn(io, holding_operations(home.manager(), false, &second_waiting), asio::use_future);
  std::thread runner([&io] { io.run(); });
  // The result is kept and asserted only after the join. An assertion here would leave the test
  // with the thread still joinable, and destroying such a thread ends the program.
  const bool requested = home.server.wait_for_requests(1);
  // The second caller has to have started before the reply is let go, or the two would merely run
  // one after the other.
  waiting.wait();
  home.server.release();
  runner.join();
  ASSERT_TRUE(requested);

  const FreshResult a = first.get();
  const FreshResult b = second.get();
  ASSERT_TRUE(a) << error_of(a);
  ASSERT_TRUE(b) << error_of(b);
  EXPECT_EQ(home.server.requests().size(), 1U);
  EXPECT_EQ(a->token.view(), new_token);
  EXPECT_EQ(b->token.view(), new_token);
  EXPECT_TRUE(a->refreshed);
  // Once it has the lock, the second caller finds the token just stored, with enough time left,
  // and returns it without a request of its own.
  EXPECT_FALSE(b->refreshed);
}

TEST(SessionUsable, the_first_matching_step_decides) {
  struct Case {
    std::string what;
    std::function<void(RefreshHome&)> arrange;
    // Empty means that the session must be refused, with `status` as the only part of the error
    // that varies. In a Usable, the first flag is true for a native session whose fence matches,
    // the second when a rotation is stored too.
    std::optional<Usable> usable;
    std::uint16_t status = 0;
  };
  const auto native = [](RefreshHome& h) { h.install(h.session()); };
  const auto password = [](RefreshHome& h) { h.install(password_session(std::nullopt)); };
  // The flag cases sit on states that would be usable by themselves: a password session or no
  // session gives {false, false}. Their 503 therefore shows that the flags are looked at before
  // the session.
  const Case cases[] = {
      {"persistence failed, password session",
       [&](RefreshHome& h) {
         password(h);
         h.manager().persistence_failed() = true;
       },
       std::nullopt, 503},
      {"fence bump failed, password session",
       [&](RefreshHome& h) {
         password(h);
         h.manager().lock_state()->fence_bump_failed = true;
       },
       std::nullopt, 503},
      {"session.bin unreadable", [](RefreshHome& h) { h.manager().lock_state()->session_unreadable = true; },
       std::nullopt, 503},
      {"sign-out owed without a session", [](RefreshHome& h) { h.manager().lock_state()->signout_owed = true; },
       std::nullopt, 503},
      {"no session", [](RefreshHome&) {}, Usable{false, false}},
      {"password session", password, Usable{false, false}},
      {"publication pending",
       [](RefreshHome& h) {
         cloud::SessionFile s = h.session();
         s.native->publication_pending = true;
         h.install(s);
       },
       std::nullopt, 503},
      {"revocation stored",
       [](RefreshHome& h) {
         cloud::SessionFile s = h.session();
         const cloud::NativeGrant& g = s.native->grant;
         s.principal_pending = true;
         // The revocation is built from the grant's own ids and refresh token, so it belongs to
         // the session that holds it.
         s.native->revocation = cloud::NativeRevocation::begin(
             {g.grant_id, g.audience, g.install_id, g.device_id, g.refresh, SecretText(kRotationId)});
         h.install(s);
       },
       std::nullopt, 503},
      {"sign-out requested",
       [&](RefreshHome& h) {
         native(h);
         h.manager().lock_state()->signout_requested = true;
       },
       std::nullopt, 503},
      {"auth-install.bin of another epoch",
       [&](RefreshHome& h) {
         native(h);
         // The file is there but names another epoch, which gives 401; the next case removes the
         // file and gives 503.
         h.write_install(kOtherEpoch);
       },
       std::nullopt, 401},
      {"auth-install.bin missing",
       [&](RefreshHome& h) {
         native(h);
         std::filesystem::remove(h.store() / kInstallFileName);
       },
       std::nullopt, 503},
      {"matching fence", native, Usable{true, false}},
      {"matching fence, rotation stored",
       [](RefreshHome& h) {
         cloud::SessionFile s = h.session();
         s.native->rotation = h.rotation(0);
         h.install(s);
       },
       Usable{true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RefreshHome home;
    c.arrange(home);
    const auto usable = home.manager().session_usable();
    if (c.usable) {
      ASSERT_TRUE(usable) << usable.error().text();
      EXPECT_EQ(*usable, *c.usable);
      continue;
    }
    ASSERT_FALSE(usable);
    // The whole error is compared, including its empty last field.
    EXPECT_EQ(usable.error(), (CloudError{"auth.native.unavailable", "Native session recovery is required.",
                                          c.status, std::nullopt}));
  }
}

TEST(WorkspaceReconciliation, a_rebind_without_a_reconciler_or_a_workspace_is_refused) {
  {
    SCOPED_TRACE("a rebind pending, no reconciler");
    RefreshHome home;
    cloud::SessionFile session = home.session();
    // The pending rebind alone calls for the reconciler. With none in the slot the call is
    // refused, and no request is sent.
    session.workspace_rebind_pending = true;
    home.install(session);
    EXPECT_EQ(error_of(fresh_token(home)),
              "workspace.reconciliation_required / daemon workspace reconciliation is unavailable / 0");
    EXPECT_TRUE(home.server.requests().empty());
  }
  {
    SCOPED_TRACE("a rebind asked by a token without a workspace");
    RefreshHome home(kExpiredNow);
    ASSERT_TRUE(device::ensure_device_identity(home.manager()));
    const auto reconciler = install_reconciler(home.manager());
    home.install(password_session(fixture::kSessionExp));
    // The refresh itself succeeds, which accounts for the one request, but its token names no
    // workspace, so there is no id to give the reconciler and it is not called.
    script_bearer(home, bearer_token(home.device().device_id, std::nullopt, fixture::kSessionExp + 3600));
    EXPECT_EQ(error_of(fresh_token(home)),
              "workspace.reconciliation_required / the refreshed session has no authoritative workspace / 0");
    EXPECT_TRUE(reconciler->calls.empty());
    EXPECT_EQ(home.server.requests().size(), 1U);
  }
}

TEST(WorkspaceReconciliation, a_session_changed_during_the_daemons_work_commits_nothing) {
  RefreshHome home;
  const auto reconciler = install_reconciler(home.manager());
  cloud::SessionFile session = home.session();
  session.workspace_rebind_pending = true;
  home.install(session);
  // The workspace changes in memory after the reconciler was given the old id and before it
  // answers, so its success no longer applies to the session now in place.
  reconciler->meanwhile = [&home] { home.manager().lock_state()->session->workspace->id = kOtherWorkspace; };
  const std::string before = home.bytes();

  EXPECT_EQ(error_of(fresh_token(home)),
            "workspace.reconciliation_required / the shell session changed during daemon reconciliation / 0");
  EXPECT_EQ(reconciler->calls, std::vector<std::string>{std::string(fixture::kSessionWorkspaceId)});
  // The stored file is compared byte for byte, so any rewrite that changes it is caught.
  EXPECT_EQ(home.bytes(), before);
  // The flag stays set, so the reconciliation is still owed.
  EXPECT_TRUE(home.manager().lock_state()->session->workspace_rebind_pending);
}

TEST(WorkspaceReconciliation, a_failed_reconciler_leaves_the_reconciliation_required) {
  RefreshHome home;
  const auto reconciler = install_reconciler(home.manager());
  reconciler->failure = CloudError{"workspace.daemon_session_missing", "the daemon holds no session", 409, {}};
  cloud::SessionFile session = home.session();
  session.workspace_rebind_pending = true;
  home.install(session);
  {
    // The block lets the state lock go before the call below. Starting online with a counter of 5
    // makes both changes visible afterwards.
    auto state = home.manager().lock_state();
    state->online = true;
    state->change_counter = 5;
  }

  const FreshResult fresh = fresh_token(home);
  ASSERT_FALSE(fresh);
  // The reconciler's own error reaches the caller unchanged, while last_error holds the general
  // code.
  EXPECT_EQ(fresh.error(), *reconciler->failure);
  const auto state = home.manager().lock_state();
  EXPECT_FALSE(state->online);
  EXPECT_EQ(state->last_error, "workspace.reconciliation_required");
  // The counter goes from 5 to 6: going offline is announced once.
  EXPECT_EQ(state->change_counter, 6U);
  EXPECT_TRUE(state->session->workspace_rebind_pending);
}

TEST(WorkspaceReconciliation, a_failed_session_write_rolls_the_commit_back) {
  RefreshHome home;
  const auto reconciler = install_reconciler(home.manager());
  cloud::SessionFile session = home.session();
  session.workspace_rebind_pending = true;
  session.workspace_switch_pending = true;
  home.install(session);
  home.manager().lock_state()->online = true;
  // Set after install(), so that the failure meets the commit and not the preparation of the test.
  home.ops->fail_only = "session";
  home.ops->fail_write = "disk full";

  // Called directly because a pending switch would make fresh_access_token refresh first, and that
  // would write the session before the commit does.
  const ReconcileResult reconciled = run_task(reconcile_holding_operations(home.manager()));
  ASSERT_FALSE(reconciled);
  EXPECT_EQ(reconciled.error().code, "workspace.session_persist_failed");
  EXPECT_NE(reconciled.error().message.find("disk full"), std::string::npos) << reconciled.error().message;
  EXPECT_EQ(reconciler->calls.size(), 1U);
  const auto state = home.manager().lock_state();
  // A commit clears both flags, so finding them set shows that the state in memory was put back
  // when the write failed.
  EXPECT_TRUE(state->session->workspace_rebind_pending);
  EXPECT_TRUE(state->session->workspace_switch_pending);
  EXPECT_FALSE(state->online);
  // Here last_error holds the code and the message, whereas a failed reconciler leaves only a
  // code.
  EXPECT_EQ(state->last_error, "workspace.session_persist_failed: " + reconciled.error().message);
}

TEST(WorkspaceReconciliation, a_reconciled_workspace_is_committed_in_memory_and_in_session_bin) {
  struct Case {
    std::string what;
    std::string refreshed_workspace;
    bool rebind;  // the refresh asked for it
  };
  // In the first case the flags are pending and the refresh keeps the workspace; in the second no
  // flag is set and the new token's workspace differs, which is what asks for the rebind.
  const Case cases[] = {
      {"a switch and a rebind pending", std::string(fixture::kSessionWorkspaceId), false},
      {"the refresh moves the session", std::string(kOtherWorkspace), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto clock = std::make_shared<ManualClock>();
    // Five hours on, the clock's time differs from its starting value, so last_check_instant can
    // only match if it was really taken from this clock.
    clock->advance(std::chrono::hours(5));
    daemon::set_supervision_clock_for_tests(clock);
    RefreshHome home(kReconciledAt);
    const auto reconciler = install_reconciler(home.manager());
    // One grant serves both the scripted answer and the expected token, so the two cannot drift
    // apart.
    const NewGrant grant{.workspace_id = c.refreshed_workspace, .exp = static_cast<std::int64_t>(kReconciledAt) + 7200};
    home.script(home.granting(grant));
    cloud::SessionFile session = home.session();
    session.workspace_rebind_pending = !c.rebind;
    session.workspace_switch_pending = !c.rebind;
    session.suspended_at = "2029-12-31T00:00:00Z";
    home.install(session);
    {
      // Starts offline with an old error, so that the commit has something to clear.
      auto state = home.manager().lock_state();
      state->online = false;
      state->last_error = "workspace.reconciliation_required";
    }

    const FreshResult fresh = fresh_token(home);
    // The clock was set for the whole process. It is put back before the first assertion, since a
    // failed one returns at once and would leave it to later tests.
    daemon::set_supervision_clock_for_tests(nullptr);
    ASSERT_TRUE(fresh) << error_of(fresh);
    EXPECT_TRUE(fresh->refreshed);
    // True only when the refresh itself moved the session; a rebind that was pending before is
    // reconciled without being reported here.
    EXPECT_EQ(fresh->rebind, c.rebind);
    EXPECT_EQ(fresh->token.view(), home.grant(grant).access.view());
    EXPECT_EQ(reconciler->calls, std::vector<std::string>{c.refreshed_workspace});
    const auto stored = home.stored();
    ASSERT_TRUE(stored);
    const auto state = home.manager().lock_state();
    // Memory and file must hold the same record, so the checks on `stored` below count for both.
    EXPECT_EQ(state->session, stored);
    EXPECT_FALSE(stored->workspace_rebind_pending);
    EXPECT_FALSE(stored->workspace_switch_pending);
    EXPECT_FALSE(stored->suspended_at);
    EXPECT_EQ(stored->workspace->id, c.refreshed_workspace);
    EXPECT_TRUE(state->online);
    EXPECT_TRUE(state->checked);
    EXPECT_FALSE(state->last_error);
    // This is kReconciledAt, 1893456000, written out as a UTC time.
    EXPECT_EQ(state->last_refresh_at, "2030-01-01T00:00:00Z");
    EXPECT_EQ(state->last_check_instant, clock->now());
  }
}

TEST(NativeErrorCodeJson, every_code_is_its_wire_text_quoted) {
  // The result includes the quotes, so it can stand as a JSON value as it is. The codes do not
  // share one prefix: WorkspaceLapsed has "workspace." where the other two have "auth.native.".
  EXPECT_EQ(native_error_code_json(NativeErrorCode::InvalidRequest), R"("auth.native.invalid_request")");
  EXPECT_EQ(native_error_code_json(NativeErrorCode::Busy), R"("auth.native.busy")");
  EXPECT_EQ(native_error_code_json(NativeErrorCode::WorkspaceLapsed), R"("workspace.lapsed")");
}

#ifndef NDEBUG
TEST(FreshAccessTokenDeathTest, a_call_without_operations_held_ends_the_program) {
  // In this style GoogleTest starts the test program anew for the dying statement rather than only
  // forking, which matters once other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fixture::IdentityManagerHome home;
  const SecretText token(kStoredAccess);
  // The calls skip the helpers above that take the lock. Each message names the function called,
  // so the two checks cannot stand in for one another.
  EXPECT_DEATH(run_task(home.manager().fresh_access_token(false)),
               "internal error: fresh_access_token called without \"operation lock\" held");
  EXPECT_DEATH(run_task(reconcile_workspace_after_refresh(home.manager(), token)),
               "internal error: reconcile_workspace_after_refresh called without \"operation lock\" held");
}
#endif

}  // namespace
}  // namespace vorn::desktop::session
