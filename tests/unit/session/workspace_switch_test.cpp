// The fail-closed cloud workspace switch against the account-service stand-in over
// real folders: the mark stored before the request, the stored switched session,
// and the settling forced refresh after a lost or unfitting answer, with a recording
// reconciler in the manager's slot and the session clock fixed through its seam.

#include <gtest/gtest.h>

#include <signal.h>

#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture_log.hpp"
#include "child_process.hpp"
#include "refresh_home.hpp"
#include "session/session_errors.hpp"
#include "session/workspace_switch.hpp"

namespace vorn::desktop::session {
namespace {

using namespace test;
using cloud::CloudError;
using SwitchResult = Result<PreviousWorkspace, CloudError>;

// Switches a session from W1 to another workspace through a real SessionManager, then compares the
// requests the scripted server got, the session on disk and the state in memory. Replies are
// scripted first, the switch runs as a task to its end, and the recording reconciler shows which
// workspace was confirmed. Two marks in the session carry the tests: they are stored before the
// request goes out, stay on after a fitting reply or a failed settlement, and are cleared once a
// refresh has been reconciled. The last test kills a second process between request and reply to
// show that the marks outlive it.
constexpr std::string_view kSwitchPath = "/v1/auth/session/workspace";
constexpr std::string_view kBearerPath = "/v1/auth/refresh";
constexpr std::string_view kW1 = fixture::kSessionWorkspaceId;
constexpr std::string_view kW2 = "2d3e4f5a-6b7c-4d8e-9f0a-1b2c3d4e5f6a";
// Neither the workspace left nor the one asked for, so a token that names it does not fit the
// switch.
constexpr std::string_view kW3 = "3e4f5a6b-7c8d-4e9f-8a0b-2c3d4e5f6a7b";
constexpr std::string_view kUser = "7b8c9d0e-1f2a-4b3c-8d4e-5f6a7b8c9d0e";
constexpr std::string_view kStoredAccess = "stored-access";

// A password session (v 1, no native part) of the fixture account in W1.
cloud::SessionFile password_session(std::optional<std::int64_t> access_exp) {
  cloud::SessionFile file;
  file.v = 1;
  file.email = std::string(fixture::kSessionEmail);
  file.refresh = SecretText(fixture::kSessionRefresh);
  file.access = SecretText(kStoredAccess);
  // The tests that leave this out see the switch go first, without a refresh before it: a token
  // with no known expiry is used as it is.
  file.access_exp = access_exp;
  file.workspace = cloud::WorkspaceRef{std::string(kW1), "Team Blue"};
  file.signed_in_at = "2024-02-29T11:00:00Z";
  file.principal_user_id = std::string(fixture::kSessionAccountId);
  // This and the suspension time below are filled in so that a test can see the switch remove
  // them.
  file.daemon_refresh = SecretText("daemon-refresh");
  file.suspended_at = "2024-03-01T00:00:00Z";
  return file;
}

std::string token(std::string_view sub, std::string_view dev, std::string_view ws) {
  // The expiry is two hours past the fixed clock, far beyond the 30 seconds at which a token is
  // refreshed before use.
  return fixture::access_token(json::JsonObjectBuilder()
                                   .put("sub", sub)
                                   .put("dev", dev)
                                   .put("ws", ws)
                                   .put("exp", static_cast<std::int64_t>(kNow) + 7200)
                                   .finish());
}

// The workspace id is given apart from the token, so the two halves of a reply can be made to
// disagree.
ScriptedReply switch_reply(const std::string& access, std::string_view workspace_id) {
  return {ScriptedReply::Kind::Answer, 200, {},
          R"({"access":")" + access + R"(","workspace":{"id":")" + std::string(workspace_id) +
              R"(","name":"Team Green"}})"};
}

// Has no workspace field: in this reply only the ws claim inside the access token tells where the
// session is.
ScriptedReply bearer_reply(const std::string& access) {
  return {ScriptedReply::Kind::Answer, 200, {},
          R"({"access":")" + access + R"(","refresh":")" + std::string(kNewRefresh) + R"("})"};
}

struct Reconciler {
  std::vector<std::string> calls;
  std::optional<CloudError> failure;
};

// Takes both arguments by value, because an awaitable starts only when it is awaited, after the
// lambda that made it has returned; a reference to the lambda's id would dangle.
asio::awaitable<Result<void, CloudError>> reconcile_recorded(std::shared_ptr<Reconciler> reconciler,
                                                             std::string workspace_id) {
  // Noted before the failure is looked at, so a reconciliation that is made to fail leaves its
  // call in the list too.
  reconciler->calls.push_back(std::move(workspace_id));
  if (reconciler->failure) co_return fail(*reconciler->failure);
  co_return Result<void, CloudError>{};
}

// A password session in W1 with the device identity loaded and a recording reconciler.
struct SwitchHome {
  explicit SwitchHome(std::optional<std::int64_t> access_exp = std::nullopt) {
    // EXPECT and not ASSERT, since ASSERT returns from the function and cannot be used in a
    // constructor. The members declared further down are already built when this body runs.
    EXPECT_TRUE(device::ensure_device_identity(home.manager()));
    EXPECT_TRUE(home.manager().set_workspace_reconciler(
        [r = reconciler](std::string id) { return reconcile_recorded(r, std::move(id)); }));
    home.install(password_session(access_exp));
  }
  [[nodiscard]] std::string dev() const { return home.device().device_id; }
  [[nodiscard]] std::string token_in(std::string_view ws, std::string_view sub = kUser) const {
    return token(sub, dev(), ws);
  }
  void script_switch(ScriptedReply reply) { home.server.script("POST", std::string(kSwitchPath), std::move(reply)); }
  void script_refresh(ScriptedReply reply) { home.server.script("POST", std::string(kBearerPath), std::move(reply)); }
  // Comes back when the whole switch is over, a settling refresh included, so the replies have to
  // be scripted before the call.
  SwitchResult run_switch(std::string_view id = kW2) {
    return run_task(home.manager().switch_workspace_locked(std::string(id)));
  }
  Result<void, CloudError> run_restore(std::string_view id = kW2) {
    return run_task(home.manager().restore_workspace_locked(std::string(id)));
  }
  // Keeps the order of arrival, so one comparison shows both which requests were sent and which
  // came first.
  [[nodiscard]] std::vector<std::string> targets() const {
    std::vector<std::string> seen;
    for (const auto& request : home.server.requests()) seen.push_back(request.target);
    return seen;
  }

  RefreshHome home;
  // Shared with the callback inside the manager, which holds its own copy of the pointer; the test
  // can set a failure before a run and read the calls after it.
  std::shared_ptr<Reconciler> reconciler = std::make_shared<Reconciler>();
};

// Joins code, message and status, so a single comparison covers the three.
std::string text_of(const CloudError& e) { return e.code + " / " + e.message + " / " + std::to_string(e.status); }
std::string text_of(const SwitchResult& r) { return r ? "ok" : text_of(r.error()); }

TEST(WorkspaceSwitch, a_fitting_reply_is_stored_mid_switch_and_returns_the_previous_workspace) {
  struct Case {
    std::string what;
    std::string_view sub;
    // A hand-over that is still pending is dropped by the switch and becomes none, while one that
    // is done stays as it is.
    HandoverSession before;
    HandoverSession after;
    // A lower-case sub becomes the stored principal; one in upper case is not a canonical id, and
    // the principal already stored stays.
    std::string_view principal;
  };
  const Case cases[] = {
      {"lower-case sub, hand-over pending", kUser, HandoverSession::pending, HandoverSession::none, kUser},
      {"lower-case sub, handed over", kUser, HandoverSession::handed_over, HandoverSession::handed_over, kUser},
      {"upper-case sub", "7B8C9D0E-1F2A-4B3C-8D4E-5F6A7B8C9D0E", HandoverSession::pending, HandoverSession::none,
       fixture::kSessionAccountId},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SwitchHome s;
    const std::string access = s.token_in(kW2, c.sub);
    s.script_switch(switch_reply(access, kW2));
    std::uint64_t counter = 0;
    {
      // In a block of its own so that the guard is gone before the switch needs the state.
      auto state = s.home.manager().lock_state();
      state->handover->session = c.before;
      // This and the online flag get values that the switch has to clear, or the checks at the end
      // would pass without it.
      state->sync_ready_generation = 4;
      state->online = true;
      counter = state->change_counter;
    }
    const SwitchResult done = s.run_switch();
    ASSERT_TRUE(done) << text_of(done);
    EXPECT_EQ(*done, (PreviousWorkspace{std::string(kW1), "Team Blue"}));

    const auto stored = s.home.stored();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->access->view(), access);
    EXPECT_EQ(stored->workspace, (cloud::WorkspaceRef{std::string(kW2), "Team Green"}));
    // A stored reply does not end the switch: both marks stay on, and last_error asks for
    // reconciliation.
    EXPECT_TRUE(stored->workspace_rebind_pending);
    EXPECT_TRUE(stored->workspace_switch_pending);
    EXPECT_FALSE(stored->daemon_refresh);
    EXPECT_FALSE(stored->suspended_at);
    EXPECT_EQ(stored->principal_user_id, std::string(c.principal));
    EXPECT_FALSE(stored->principal_pending);

    const auto state = s.home.manager().lock_state();
    EXPECT_EQ(state->last_error, std::string(kReconciliationRequired));
    EXPECT_EQ(state->handover->session, c.after);
    EXPECT_EQ(state->change_counter, counter + 2);
    EXPECT_FALSE(state->sync_ready_generation);
    EXPECT_FALSE(state->online);
    // Memory and disk have to agree, or a restart would go on with another session than the
    // running program has.
    EXPECT_EQ(state->session, stored);

    const auto requests = s.home.server.requests();
    // A fitting reply needs no refresh, neither before the switch nor after it.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, kSwitchPath);
    EXPECT_EQ(requests[0].body, R"({"workspace_id":")" + std::string(kW2) + R"("})");
  }
}

TEST(WorkspaceSwitch, the_stored_token_is_used_only_while_fresh_and_no_switch_is_pending) {
  struct Case {
    std::string what;
    // The limit lies between the first two rows: with 30 seconds left the token is refreshed
    // first, with 31 it is still used.
    std::int64_t exp_after_now;
    bool pending;
    bool refreshed;
  };
  const Case cases[] = {
      {"30 s left", 30, false, true},
      {"31 s left", 31, false, false},
      {"fresh, a switch already pending", 3600, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SwitchHome s(static_cast<std::int64_t>(kNow) + c.exp_after_now);
    if (c.pending) {
      // Changes only the mark in a copy of the stored session. The token keeps its 3600 seconds,
      // so the mark alone must cause the refresh.
      cloud::SessionFile pending = *s.home.stored();
      pending.workspace_switch_pending = true;
      s.home.install(pending);
    }
    // Names W1, because the refresh comes before the switch and has to fit the workspace the
    // session is still in.
    const std::string refreshed = s.token_in(kW1, fixture::kSessionAccountId);
    s.script_refresh(bearer_reply(refreshed));
    s.script_switch(switch_reply(s.token_in(kW2), kW2));
    ASSERT_TRUE(s.run_switch());
    std::vector<std::string> expected{std::string(kSwitchPath)};
    // Put in front: the refresh has to come before the switch, which then uses the token it gave.
    if (c.refreshed) expected.insert(expected.begin(), std::string(kBearerPath));
    EXPECT_EQ(s.targets(), expected);
    const auto requests = s.home.server.requests();
    // The switch is the last request in each case, so its header tells which of the two tokens was
    // sent.
    std::string bearer;
    for (const auto& [name, value] : requests.back().headers) {
      if (name == "authorization" || name == "Authorization") bearer = value;
    }
    EXPECT_EQ(bearer, "Bearer " + (c.refreshed ? refreshed : std::string(kStoredAccess)));
  }
}

TEST(WorkspaceSwitch, refusals_before_any_request) {
  {
    SCOPED_TRACE("sign-out requested");
    SwitchHome s;
    // The whole file is compared, because this refusal has to come before the mark is written.
    const std::string before = s.home.bytes();
    s.home.manager().lock_state()->signout_requested = true;
    EXPECT_EQ(text_of(s.run_switch()), "unauthorized / local sign-out is pending / 401");
    EXPECT_EQ(s.home.bytes(), before);
    EXPECT_TRUE(s.targets().empty());
  }
  {
    SCOPED_TRACE("signed out");
    SwitchHome s;
    // Clears the session in memory only; the file still holds one, so it is the state in memory
    // that decides.
    s.home.manager().lock_state()->session.reset();
    EXPECT_EQ(text_of(s.run_switch()), "auth.signed_out / sign in before switching workspaces / 401");
    EXPECT_TRUE(s.targets().empty());
  }
  {
    SCOPED_TRACE("no workspace");
    SwitchHome s;
    cloud::SessionFile none = *s.home.stored();
    none.workspace.reset();
    s.home.install(none);
    EXPECT_EQ(text_of(s.run_switch()), "workspace.unavailable / the current workspace is unavailable / 409");
    const auto stored = s.home.stored();
    ASSERT_TRUE(stored);
    // This refusal leaves the switch mark on disk, though not the rebind mark, while no request is
    // sent.
    EXPECT_TRUE(stored->workspace_switch_pending);
    EXPECT_FALSE(stored->workspace_rebind_pending);
    EXPECT_TRUE(s.targets().empty());
  }
}

TEST(WorkspaceSwitch, a_mark_that_cannot_be_saved_sends_nothing) {
  SwitchHome s;
  const std::filesystem::path file = s.home.store() / "session.bin";
  std::filesystem::remove(file);
  // A directory in the file's place cannot be replaced by a file, so saving the mark fails while
  // the session in memory is still there.
  std::filesystem::create_directory(file);
  const SwitchResult done = s.run_switch();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code, kSwitchPersistFailed);
  EXPECT_EQ(done.error().message,
            "cannot persist the fail-closed workspace transition before switching: cannot replace unsafe private "
            "file " + file.string());
  EXPECT_EQ(done.error().status, 0);
  EXPECT_TRUE(s.targets().empty());
  // The failed save is also remembered by the manager, apart from the error it returned.
  EXPECT_TRUE(s.home.manager().persistence_failed().load());
}

TEST(WorkspaceSwitch, a_lost_answer_is_settled_by_the_forced_refresh) {
  struct Case {
    std::string what;
    // The workspace in the refreshed token decides the outcome, as the switch itself brought no
    // answer.
    std::string_view refreshed_ws;
    bool switched;
  };
  const Case cases[] = {{"the service switched", kW2, true}, {"the service kept W1", kW1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SwitchHome s;
    // The server takes the request and closes the connection, so the client cannot tell whether
    // the switch was made.
    s.script_switch({ScriptedReply::Kind::CloseAfterRequest, 200, {}, ""});
    s.script_refresh(bearer_reply(s.token_in(c.refreshed_ws)));
    const SwitchResult done = s.run_switch();
    EXPECT_EQ(s.targets(), (std::vector<std::string>{std::string(kSwitchPath), std::string(kBearerPath)}));
    const auto stored = s.home.stored();
    ASSERT_TRUE(stored);
    if (c.switched) {
      ASSERT_TRUE(done) << text_of(done);
      // The lost answer turns into a success with the same result a fitting reply gives, the
      // workspace that was left.
      EXPECT_EQ(*done, (PreviousWorkspace{std::string(kW1), "Team Blue"}));
      EXPECT_EQ(s.reconciler->calls, std::vector<std::string>{std::string(kW2)});
      EXPECT_FALSE(stored->workspace_switch_pending);
    } else {
      ASSERT_FALSE(done);
      // The refresh showed that nothing was switched, so the caller gets the error of the lost
      // request itself.
      EXPECT_EQ(done.error().code, "network");
      EXPECT_EQ(done.error().status, 0);
      // The refresh's reconciliation confirmed W1, which clears the marks.
      EXPECT_EQ(s.reconciler->calls, std::vector<std::string>{std::string(kW1)});
      EXPECT_EQ(stored->workspace->id, kW1);
    }
  }
}

TEST(WorkspaceSwitch, an_unfitting_reply_refreshes_and_keeps_the_old_workspace) {
  // Switching and restoring meet the same reply and return the same error; the difference is that
  // only the forward switch logs it.
  for (const bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "forward" : "restoring");
    SwitchHome s;
    const CapturedLog log;
    // The body says W2, as asked, but the token was made for W3.
    s.script_switch(switch_reply(s.token_in(kW3), kW2));
    // The refresh confirms W1, which is why the manager is expected to be there in the end.
    s.script_refresh(bearer_reply(s.token_in(kW1, fixture::kSessionAccountId)));
    const std::string expected = std::string(kSwitchPersistFailed) + " / " + std::string(kSwitchMismatch) + " / 0";
    if (forward) {
      EXPECT_EQ(text_of(s.run_switch()), expected);
    } else {
      const auto done = s.run_restore();
      ASSERT_FALSE(done);
      EXPECT_EQ(text_of(done.error()), expected);
    }
    EXPECT_EQ(s.home.manager().workspace_id(), std::string(kW1));
    const std::string line = "ERROR vorn_desktop_lib::session: cannot persist a workspace switch: " +
                             std::string(kSwitchMismatch);
    bool logged = false;
    for (const std::string& seen : log.lines()) logged = logged || seen.find(line) != std::string::npos;
    // An equality and not a plain true: the line has to be absent when restoring.
    EXPECT_EQ(logged, forward);
  }
}

TEST(WorkspaceSwitch, a_sign_out_while_the_reply_is_held_is_refused_and_fails_closed) {
  SwitchHome s;
  ScriptedReply held = switch_reply(s.token_in(kW2), kW2);
  // Held back until release is called, which opens a gap between request and reply for the
  // sign-out.
  held.kind = ScriptedReply::Kind::Hold;
  s.script_switch(held);
  s.script_refresh(bearer_reply(s.token_in(kW2)));
  // Runs on a second thread, because the switch cannot finish before this thread releases the
  // reply.
  auto running = std::async(std::launch::async, [&s] { return s.run_switch(); });
  // Without this wait the sign-out could come before the request, which is another case with
  // another error.
  ASSERT_TRUE(s.home.server.wait_for_requests(1));
  s.home.manager().mark_signed_out();
  s.home.server.release();
  const SwitchResult done = running.get();
  EXPECT_EQ(text_of(done),
            "workspace.reconciliation_required / the workspace request was ambiguous and authoritative "
            "reconciliation failed (unauthorized); retry before using profiles / 0");
  // A refresh reply was scripted, yet none was asked for: the settling refresh is refused as
  // unauthorized before anything is sent.
  EXPECT_EQ(s.targets(), std::vector<std::string>{std::string(kSwitchPath)});
  const auto stored = s.home.stored();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->workspace->id, kW1);
  // The held reply did fit W2, but after the sign-out it is not stored; W1 stays, with the mark
  // still on.
  EXPECT_TRUE(stored->workspace_switch_pending);
}

TEST(WorkspaceSwitch, a_failed_reconciliation_leaves_the_session_fail_closed) {
  {
    SCOPED_TRACE("refresh answers 500 without JSON");
    SwitchHome s;
    // A 502 without JSON leaves open what the service did, so it leads to the settling refresh
    // just like a lost connection.
    s.script_switch({ScriptedReply::Kind::Answer, 502, {}, "bad gateway"});
    s.script_refresh({ScriptedReply::Kind::Answer, 500, {}, "not json"});
    EXPECT_EQ(text_of(s.run_switch()),
              "workspace.reconciliation_required / the workspace request was ambiguous and authoritative "
              "reconciliation failed (http_500); retry before using profiles / 0");
    const auto stored = s.home.stored();
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->workspace_switch_pending);
    EXPECT_TRUE(stored->workspace_rebind_pending);
    // An expiry of 0 is far behind the clock, so the stored token counts as expired and is not
    // used again without a refresh.
    EXPECT_EQ(stored->access_exp, 0);
  }
  {
    SCOPED_TRACE("the daemon session is missing");
    SwitchHome s;
    // This error reaches the caller as it is, unlike the failed refresh above, which is wrapped as
    // workspace.reconciliation_required.
    s.reconciler->failure = CloudError{"workspace.daemon_session_missing", "m", 0, std::nullopt};
    s.script_switch({ScriptedReply::Kind::Answer, 502, {}, "bad gateway"});
    s.script_refresh(bearer_reply(s.token_in(kW1, fixture::kSessionAccountId)));
    EXPECT_EQ(text_of(s.run_switch()), "workspace.daemon_session_missing / m / 0");
  }
}

TEST(WorkspaceSwitch, a_native_session_stores_the_switched_grant) {
  // The third group starts with 1, the version digit, and a native session does not take such an
  // id as a workspace.
  constexpr std::string_view kVersion1 = "1b2c3d4e-5f6a-11ef-8a9b-0c1d2e3f4a5b";
  struct Case {
    std::string what;
    std::string_view target;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"a valid reply", kW2, std::nullopt},
      {"a version-1 workspace id", kVersion1, std::string(kSwitchPersistFailed) + " / invalid native workspace / 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RefreshHome home;
    auto reconciler = std::make_shared<Reconciler>();
    ASSERT_TRUE(home.manager().set_workspace_reconciler(
        [reconciler](std::string id) { return reconcile_recorded(reconciler, std::move(id)); }));
    home.install(home.session());
    // Made first as the expected result; its token goes into the reply, so the stored grant can be
    // compared with it part by part.
    const cloud::NativeGrant switched = home.grant({.workspace_id = std::string(c.target),
                                                    .workspace_name = "Team Green"});
    const std::string access(switched.access.view());
    home.server.script("POST", std::string(kSwitchPath), switch_reply(access, c.target));
    // Answers the refresh that follows a refused reply, as in the second case.
    home.script(home.granting({}));
    const SwitchResult done = run_task(home.manager().switch_workspace_locked(std::string(c.target)));
    const auto stored = home.stored();
    ASSERT_TRUE(stored);
    if (!c.error) {
      ASSERT_TRUE(done) << text_of(done);
      EXPECT_EQ(stored->native->grant.access.view(), access);
      // The switch reply has no expiry field, so the stored time has to come from the token.
      EXPECT_EQ(stored->native->grant.access_expires_at.view(), switched.access_expires_at.view());
      EXPECT_EQ(stored->native->grant.workspace.id.view(), kW2);
      EXPECT_EQ(stored->workspace->id, kW2);
    } else {
      EXPECT_EQ(text_of(done), *c.error);
      EXPECT_EQ(stored->workspace->id, kW1);
    }
  }
}

// The helper child of the killed switch: a manager built over the folder the
// parent names runs the forward phase; it does nothing in an ordinary run.
TEST(WorkspaceSwitchChild, runs_the_forward_phase) {
  const char* home = std::getenv("VORN_SWITCH_CHILD_HOME");
  const char* origin = std::getenv("VORN_SWITCH_CHILD_ORIGIN");
  // Both variables are set by the parent only, so an ordinary run of the whole binary skips this
  // test.
  if (!home || !origin) GTEST_SKIP() << "run by the killed-switch test only";
  // Declared before the manager and so destroyed after it, since the manager is given this pool's
  // executor for its blocking work.
  asio::thread_pool blocking{2};
  auto manager = SessionManager::create(home, std::make_shared<device::SystemPrivateFileOps>(), origin,
                                        blocking.get_executor());
  *manager->lock_hardware() = fixture::fixture_hardware();
  (void)run_task(manager->switch_workspace_locked(std::string(kW2)));
}

TEST(WorkspaceSwitch, a_switch_killed_mid_request_restarts_mid_switch_and_is_reconciled) {
  SwitchHome s;
  ScriptedReply held = switch_reply(s.token_in(kW2), kW2);
  held.kind = ScriptedReply::Kind::Hold;
  s.script_switch(held);
  const std::string origin = s.home.server.origin();
  {
    // Starts this same test binary again, filtered down to the child test, with the parent's
    // folder and server in its environment.
    ChildProcess child("/proc/self/exe", {"--gtest_filter=WorkspaceSwitchChild.runs_the_forward_phase"},
                       {"VORN_SWITCH_CHILD_HOME=" + s.home.store().string(), "VORN_SWITCH_CHILD_ORIGIN=" + origin},
                       s.home.store().parent_path() / "child-stderr.txt", "");
    ASSERT_TRUE(child.started());
    // A request that has arrived means the mark is already on disk, because it is saved before
    // anything is sent.
    ASSERT_TRUE(s.home.server.wait_for_requests(1));
    // SIGKILL cannot be caught, so the child gets no chance to tidy up and the file stays as the
    // mark's save left it.
    child.signal(SIGKILL);
    // The child has to be gone before the parent opens the same folder with a new manager.
    ASSERT_TRUE(child.wait_exit());
  }
  EXPECT_EQ(s.targets(), std::vector<std::string>{std::string(kSwitchPath)});

  s.home.restart(origin);
  SessionManager& manager = s.home.manager();
  // The new manager needs a reconciler of its own; the one made with SwitchHome was given to the
  // manager before the restart.
  auto reconciler = std::make_shared<Reconciler>();
  ASSERT_TRUE(manager.set_workspace_reconciler(
      [reconciler](std::string id) { return reconcile_recorded(reconciler, std::move(id)); }));
  {
    const auto state = manager.lock_state();
    ASSERT_TRUE(state->session);
    EXPECT_TRUE(state->session->workspace_switch_pending);
    EXPECT_TRUE(state->session->workspace_rebind_pending);
    // No reply ever came, so the daemon's token was already dropped when the mark was saved.
    EXPECT_FALSE(state->session->daemon_refresh);
  }
  EXPECT_FALSE(manager.can_deliver_session());

  s.script_refresh(bearer_reply(s.token_in(kW2)));
  // The coroutine takes the manager as a parameter and captures nothing, because captures live in
  // the lambda object and not in the coroutine's frame.
  const auto fresh = run_task([](SessionManager& m) -> asio::awaitable<Result<FreshToken, CloudError>> {
    auto locking = m.operations().lock();
    // Kept in a named variable so that the operations lock is held until the token has come back.
    const auto held_lock = co_await std::move(locking);
    auto call = m.fresh_access_token(false);
    co_return co_await std::move(call);
  }(manager));
  ASSERT_TRUE(fresh) << text_of(fresh.error());
  // The first entry is the killed child's request. The restarted manager adds only a refresh: it
  // neither repeats the switch nor hands out the stored token.
  EXPECT_EQ(s.targets(), (std::vector<std::string>{std::string(kSwitchPath), std::string(kBearerPath)}));
  // The refreshed token names W2, so the switch the killed process never saw answered is confirmed
  // there, and both marks can go.
  EXPECT_EQ(reconciler->calls, std::vector<std::string>{std::string(kW2)});
  const auto stored = s.home.stored();
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->workspace_switch_pending);
  EXPECT_FALSE(stored->workspace_rebind_pending);
}

}  // namespace
}  // namespace vorn::desktop::session
