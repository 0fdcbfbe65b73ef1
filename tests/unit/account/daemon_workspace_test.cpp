// The daemon's move to another workspace against the daemon test program run as
// the Supervisor's tracked child (GET "/v1/licence" and POST
// "/v1/workspaces/current" scripted per case, its record file), for a password
// session of the fixture account with the fixture identity, over a framework core
// that hears "session:changed": the switch's answers, the verification and its
// adoption, the command-line logout check, the reconciliation and the reconciler
// installed in the session manager, reached from a refresh at the account-service
// stand-in.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account/daemon_workspace.hpp"
#include "framework/app.hpp"
#include "framework/core.hpp"
#include "guard_fixture.hpp"
#include "json/value.hpp"
#include "session/signout_debts.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace vorn::desktop;
using account::CliLogoutCheck;
using account::VerificationInput;
using vorn::Result;
using vorn::test::ScriptedReply;
namespace fixture = vorn::desktop::test;

// W1 is where the fixture's password session starts, W2 is the target of the moves, and W3 is an
// id that neither side should be in, used for wrong answers. Keep the three different, or the
// mismatch cases below would match by accident.
constexpr std::string_view kW1 = fixture::kSessionWorkspaceId;
constexpr std::string_view kW2 = "2d3e4f5a-6b7c-4d8e-9f0a-1b2c3d4e5f6a";
constexpr std::string_view kW3 = "3e4f5a6b-7c8d-4e9f-a0b1-c2d3e4f5a6b7";
constexpr std::string_view kOtherUser = "5d6e7f80-91a2-4bcd-8e2f-3a4b5c6d7e8f";
constexpr std::string_view kLicencePath = "/v1/licence";
// These texts are compared whole through `outcome`, so a changed wording in the account code has
// to be changed here as well.
constexpr std::string_view kRejected = "the daemon rejected the workspace switch";
constexpr std::string_view kOtherWorkspace = "the daemon returned a different workspace after switching";
constexpr std::string_view kNotAligned = "the shell and daemon workspace did not align after switching";
// `count_lines` compares whole log lines, so the level, its two spaces and the module path belong
// to what is checked.
constexpr std::string_view kNoteLine =
    "INFO  vorn_desktop_lib::session: the service was signed out from the command line; signing the app out (the "
    "service is left as it is)";

// An error as "code / message / status / details".
std::string described(const cloud::CloudError& e) {
  // Missing details become "-", so a case can tell an error without details from one that carries
  // some. A status of 0 stands in the cases whose error has no HTTP answer behind it or comes from
  // judging a 200 body.
  return e.code + " / " + e.message + " / " + std::to_string(e.status) + " / " +
         (e.details ? vorn::json::to_compact_text(*e.details) : "-");
}
template <class T>
std::string outcome(const Result<T, cloud::CloudError>& result) {
  // A success shrinks to "ok" whatever its value, so a test that cares about the value has to
  // check it separately.
  return result ? "ok" : described(result.error());
}

// The app handle manages the same client, supervisor and session manager that the tests reach
// through the fixture, so a state change made by the code under test is visible in `manager()`.
// Requests are judged from the daemon's record file, and the order of publishing and switching
// from the counts the listener collects.
class DaemonWorkspace : public GuardFixture {
 protected:
  DaemonWorkspace() {
    core_->runtime = std::make_unique<vorn::fw::Runtime>(1, 1);
    app.manage(client);
    app.manage(supervisor);
    app.manage<session::SessionManager>(home.shared());
    app.listen("session:changed", [this](std::string_view) {
      // The record file is read before the mutex is taken, so no file access happens under the
      // lock. The number kept is how many switch requests the daemon had recorded when the event
      // was heard: 0 means the status went out first.
      const std::size_t seen = switches().size();
      const std::scoped_lock lock(mutex_);
      switches_when_published_.push_back(seen);
    });
    (void)identity();  // loaded, as the running program has it
  }
  // The body of a destructor runs before the members are destroyed, so the runtime is shut down
  // while the mutex and the vector used by the listener still exist.
  ~DaemonWorkspace() override { core_->runtime->shutdown(); }

  session::SessionManager& manager() { return home.manager(); }

  // An access token of the fixture account and device in `workspace`.
  [[nodiscard]] std::string token(std::string_view workspace, std::int64_t exp = fixture::kSessionExp) const {
    // The `ws` claim is what ties a token to a workspace; account and device stay the fixture's,
    // so two tokens differ just in workspace and expiry.
    return fixture::access_token(vorn::json::JsonObjectBuilder()
                                     .put("sub", fixture::kSessionAccountId)
                                     .put("dev", home.device().device_id)
                                     .put("ws", workspace)
                                     .put("exp", exp)
                                     .finish());
  }
  // The password session, moved to `workspace`.
  [[nodiscard]] cloud::SessionFile session_in(std::string_view workspace) const {
    // Both the workspace reference and the access token's claim are moved, so the session agrees
    // with itself. Changing one alone would describe a session halfway through a move.
    cloud::SessionFile file = password_session();
    file.workspace = cloud::WorkspaceRef{std::string(workspace), "Team Green"};
    file.access = vorn::SecretText(token(workspace));
    return file;
  }
  // The daemon's session status for this device and signing key.
  [[nodiscard]] std::string licence(std::string_view state, std::string_view workspace,
                                    std::string_view account = fixture::kSessionAccountId,
                                    std::optional<std::uint64_t> logout_seq = std::nullopt) const {
    // The text is joined without JSON escaping, so the arguments must not hold quotes or
    // backslashes. Without a `logout_seq` the member is left out altogether rather than sent as
    // null; with 7 the object ends in `,"logout_seq":7}`.
    return R"({"state":")" + std::string(state) + R"(","online":true,"device_id":")" + home.device().device_id +
           R"(","sign_pub":")" + home.device().sign_pub + R"(","workspace":{"id":")" + std::string(workspace) +
           R"("},"account_id":")" + std::string(account) + "\"" +
           (logout_seq ? R"(,"logout_seq":)" + std::to_string(*logout_seq) : std::string()) + "}";
  }
  // Names a file in the test's temporary folder. The scripted routes use such files as switches: a
  // test creates one to let a route answer.
  [[nodiscard]] fs::path file(const std::string& name) const { return temp.path() / name; }
  [[nodiscard]] std::vector<RecordedCall> switches() const {
    // The file is read anew on each call, so a result is a snapshot and does not grow with later
    // requests.
    return recorded_calls(record_file, account::kWorkspacesCurrentPath);
  }
  [[nodiscard]] std::vector<std::size_t> switches_when_published() {
    // Returns a copy made under the lock, because the listener may add to the vector while the
    // test looks at it.
    const std::scoped_lock lock(mutex_);
    return switches_when_published_;
  }
  // A member of the status snapshot's "daemon" object, as compact JSON.
  [[nodiscard]] std::string daemon_member(std::string_view name) {
    // An unreadable object and a missing member both give "?", so a comparison fails instead of
    // dereferencing null. Text members keep their JSON quotes, which is why the tests expect
    // `"pending"` with them.
    const auto daemon = vorn::json::parse_json_value(status_member("daemon"));
    const vorn::json::JsonValue* member = daemon ? daemon->find(name) : nullptr;
    return member ? vorn::json::to_compact_text(*member) : "?";
  }
  void hold_session_value(session::HandoverSession value) {
    auto state = manager().lock_state();
    // The assertion leaves this helper only, not the calling test; it keeps the next line from
    // dereferencing an empty hand-over.
    ASSERT_TRUE(state->handover);
    state->handover->session = value;
  }
  // Takes a waiting wake-up; call it only when one is due (the fixture's supervision
  // clock never lets the wait time out).
  [[nodiscard]] bool woken() {
    return run(manager().task_wake().wait_for(std::chrono::milliseconds(0))) ==
           vorn::fw::OnePermitWake::Outcome::woken;
  }
  [[nodiscard]] std::size_t count_lines(std::string_view wanted, std::size_t from = 0) const {
    // Whole lines are compared. `from` lets a loop pass the line count it saw before its own case,
    // so that notes logged by earlier cases are not counted again.
    const auto lines = log.lines();
    std::size_t count = 0;
    for (std::size_t i = from; i < lines.size(); ++i) count += lines[i] == wanted ? 1 : 0;
    return count;
  }
  // Waits until the daemon recorded more than `count` requests of `path`.
  void wait_for_calls(std::string_view path, std::size_t count) const {
    while (recorded_calls(record_file, path).size() <= count) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  [[nodiscard]] static std::string switch_body(std::string_view workspace) {
    return R"({"workspace_id":")" + std::string(workspace) + "\"}";
  }
  VerificationInput input_for(const daemon::DaemonConnection& taken, std::string_view workspace = kW2) {
    // The values are given by position: requested workspace, connection, expected epoch, session
    // not redelivered, sync key delivered, delivery epoch. This is the input for which an aligned
    // daemon is adopted with sync ready, and each case spoils one part of it.
    return {std::string(workspace), taken, taken.epoch, false, true, taken.epoch};
  }

 private:
  // Must stay declared before `app`, which is built from it: members are initialised in the order
  // of declaration, not in the order of use.
  std::shared_ptr<vorn::fw::detail::Core> core_ = std::make_shared<vorn::fw::detail::Core>();
  std::mutex mutex_;
  std::vector<std::size_t> switches_when_published_;

 protected:
  vorn::fw::AppHandle app{core_};
};

TEST_F(DaemonWorkspace, each_switch_answer_gives_the_status_or_its_error) {
  struct Case {
    const char* name;
    unsigned status;
    std::string body;
    std::string error;  // "ok" for the status
  };
  const std::string rejected(kRejected);
  const std::string other = "internal / " + std::string(kOtherWorkspace) + " / 0 / -";
  // A 200 counts as a success only when its body names the requested workspace. For other statuses
  // the body's own error code is kept, with a general code when the body is not JSON; details
  // saying `signed_out` replace the code "x" by the one for a missing session, while details
  // saying `active` leave it.
  const std::vector<Case> cases = {
      {"200 naming W2", 200, licence("active", kW2), "ok"},
      {"200 naming W3", 200, licence("active", kW3), other},
      {"200 without a workspace", 200, R"({"state":"active"})", other},
      {"200 with a list", 200, "[]", "internal / the daemon returned an invalid workspace state / 0 / -"},
      {"409", 409, R"({"error":"workspace.changed"})", "workspace.changed / " + rejected + " / 409 / -"},
      {"500 not JSON", 500, "oops", "workspace.daemon_switch_failed / " + rejected + " / 500 / -"},
      {"403 of an active daemon", 403, R"({"error":"x","details":{"state":"active"}})",
       "x / " + rejected + R"( / 403 / {"state":"active"})"},
      {"403 of a signed-out daemon", 403, R"({"error":"x","details":{"state":"signed_out"}})",
       "workspace.daemon_session_missing / " + rejected + R"( / 403 / {"state":"signed_out"})"},
  };
  // All routes share one method and path, so each gets a marker file of its own, by which the loop
  // chooses the answer that applies.
  std::string routes;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    routes += route("POST", account::kWorkspacesCurrentPath, cases[i].status, cases[i].body,
                    file("switch-" + std::to_string(i))) + ",";
  }
  start_with({}, routes);
  home.install(password_session());
  const auto taken = connection();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // The previous marker goes before the next one is written, so that two routes are not open at
    // once and the case is answered by its own route.
    if (i > 0) fs::remove(file("switch-" + std::to_string(i - 1)));
    write_text(file("switch-" + std::to_string(i)), "");
    // Taken anew for each case, because every switch raises the counter; the check below is on the
    // step, not on a total.
    const std::uint64_t counter = manager().lock_state()->change_counter;
    const auto switched = run(account::switch_daemon_workspace(app, taken, std::string(kW2)));
    EXPECT_EQ(outcome(switched), c.error);
    if (switched) {
      EXPECT_EQ(switched->state, "active");
      EXPECT_EQ(switched->workspace_id, std::string(kW2));
    }
    // Holds for the refused answers too: the adoption is armed once whether or not the daemon
    // agrees to the switch.
    EXPECT_EQ(manager().lock_state()->change_counter, counter + 1) << "armed once";
    EXPECT_EQ(manager().lock_state()->adoption_mark, taken.epoch);
    const auto sent = switches();
    // One more request per case, so a refused switch is not tried again. The assertion also guards
    // `back()` against an empty list.
    ASSERT_EQ(sent.size(), i + 1);
    EXPECT_EQ(sent.back().method, "POST");
    EXPECT_EQ(sent.back().target, account::kWorkspacesCurrentPath);
    EXPECT_EQ(sent.back().body, switch_body(kW2));
  }

  // `taken` still describes the daemon that has gone. A switch without any answer gives its own
  // message and status 0, apart from the rejections above, which carry the daemon's status.
  stop_daemon();
  const auto unanswered = run(account::switch_daemon_workspace(app, taken, std::string(kW2)));
  EXPECT_EQ(outcome(unanswered), "internal / the daemon workspace switch did not answer / 0 / -");
}

TEST_F(DaemonWorkspace, the_verification_adopts_only_an_aligned_daemon_on_the_expected_connection) {
  struct Case {
    const char* name;
    LicenceReply licence;
    std::function<void(VerificationInput&)> change;
    std::string result;
    bool sync_ready = false;
  };
  const std::string unverified = "internal / the daemon workspace could not be verified / 0 / -";
  const std::string not_aligned = "internal / " + std::string(kNotAligned) + " / 0 / -";
  const auto same = [](VerificationInput&) {};
  // Adoption needs the account, the active state, the epoch, and one workspace shared by daemon,
  // request and session. The last W3 case shows the three-way rule: daemon and request agree
  // there, but the session is in W2. Sync readiness is stricter and needs a key delivered on the
  // expected epoch with no redelivery: delivered on epoch + 1, the daemon is still adopted, but
  // `sync_ready` stays false.
  const std::vector<Case> cases = {
      {"aligned, the key delivered on this epoch", {200, licence("active", kW2)}, same, "ok", true},
      {"aligned, the session delivered again", {200, licence("active", kW2)},
       [](VerificationInput& in) { in.redelivered = true; }, "ok"},
      {"aligned, the key not delivered", {200, licence("active", kW2)},
       [](VerificationInput& in) { in.sync_key_delivered = false; }, "ok"},
      {"aligned, the key delivered on another epoch", {200, licence("active", kW2)},
       [](VerificationInput& in) { in.delivery_epoch = in.expected_epoch + 1; }, "ok"},
      {"another account", {200, licence("active", kW2, kOtherUser)}, same, not_aligned},
      {"signed out, all else equal", {200, licence("signed_out", kW2)}, same, not_aligned},
      {"the daemon in another workspace", {200, licence("active", kW3)}, same, not_aligned},
      {"another expected epoch", {200, licence("active", kW2)},
       [](VerificationInput& in) { in.expected_epoch += 1; }, not_aligned},
      {"another requested workspace than the shell's", {200, licence("active", kW3)},
       [](VerificationInput& in) { in.workspace_id = std::string(kW3); }, not_aligned},
      {"GET answers 500", {500, R"({"error":"oops"})"}, same, unverified},
  };
  std::vector<LicenceReply> replies;
  // Replies are in the order of the cases, so `answer_with(i)` picks the one that belongs to case
  // i.
  for (const Case& c : cases) replies.push_back(c.licence);
  start_with(replies);
  home.install(session_in(kW2));
  const auto taken = connection();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    answer_with(i);
    // Cases share one session manager. A successful case leaves the connection's epoch as
    // generation, so it is put back to 0; otherwise the failing cases could not show that they
    // adopted nothing.
    hold_session_value(session::HandoverSession::pending);
    manager().lock_state()->handover->generation = 0;
    // Built afresh each time, so that a change made for one case does not reach the next.
    VerificationInput input = input_for(taken);
    c.change(input);
    const auto verified = run(account::verify_daemon_workspace(app, input));
    EXPECT_EQ(outcome(verified), c.result);
    if (verified) {
      EXPECT_EQ(daemon_member("generation"), std::to_string(taken.epoch));
      EXPECT_EQ(daemon_member("session"), R"("pending")") << "the value the hand-over held";
      EXPECT_EQ(daemon_member("grant_ready"), "true");
      EXPECT_EQ(daemon_member("sync_ready"), c.sync_ready ? "true" : "false");
      EXPECT_FALSE(manager().lock_state()->adoption_mark) << "consumed";
    } else {
      // The four successful cases before have consumed the mark and nothing in this loop sets it
      // again, so finding it here shows that the verification arms the adoption itself before it
      // judges the daemon.
      EXPECT_EQ(manager().lock_state()->adoption_mark, taken.epoch) << "left armed";
      EXPECT_NE(daemon_member("generation"), std::to_string(taken.epoch));
    }
  }
  // W3 is not the session's workspace and the last reply chosen is the 500, so a verification that
  // really ran would fail. Success here can come only from skipping it.
  EXPECT_TRUE(run(account::verify_after_switch(app, input_for(taken, kW3), true))) << "skipped";
}

TEST_F(DaemonWorkspace, a_connection_replaced_before_the_verification_reads_nothing_and_adopts_nothing) {
  start_with({{200, licence("active", kW2)}});
  answer_with(0);
  home.install(session_in(kW2));
  const auto taken = connection();
  // Only the published status changes; the daemon process is not stopped and could still answer.
  // The empty request record therefore shows that the verification looked at the connection before
  // sending anything.
  daemon::DaemonStatus stopped;
  stopped.state = daemon::DaemonState::stopped;
  supervisor->publish_status(stopped);
  const auto verified = run(account::verify_daemon_workspace(app, input_for(taken)));
  EXPECT_EQ(outcome(verified), "internal / the daemon workspace could not be verified / 0 / -");
  EXPECT_TRUE(recorded_calls(record_file, kLicencePath).empty());
  // The mark for the old epoch is set although nothing was adopted.
  EXPECT_EQ(manager().lock_state()->adoption_mark, taken.epoch);
}

TEST_F(DaemonWorkspace, an_arming_for_a_new_epoch_during_the_verification_voids_its_adoption) {
  // The route takes two files: "licence" opens it, and "go" lets its answer out. Between them the
  // request is recorded but unanswered, which gives the test a fixed moment to step in.
  start_with({}, route("GET", kLicencePath, 200, licence("active", kW2), file("licence"), file("go")));
  write_text(file("licence"), "");
  home.install(session_in(kW2));
  const auto taken = connection();
  // Runs on another thread, because this one has to arm the new epoch while the verification is
  // still waiting for its reply.
  auto verifying = std::async(std::launch::async, [&] {
    return run(account::verify_daemon_workspace(app, input_for(taken)));
  });
  // Once the request is recorded, the verification is past its own arming. Arming earlier could be
  // overwritten by it, and the test would then prove nothing.
  wait_for_calls(kLicencePath, 0);
  manager().arm_adoption(taken.epoch + 1);
  write_text(file("go"), "");
  // The reply itself is fully aligned, so the newer arming is the one reason for this failure.
  EXPECT_EQ(outcome(verifying.get()),
            "internal / the daemon connection changed while verifying its workspace / 0 / -");
  // The newer mark has to survive, since it belongs to the next connection's adoption; the failed
  // verification must not consume it.
  EXPECT_EQ(manager().lock_state()->adoption_mark, taken.epoch + 1);
}

TEST_F(DaemonWorkspace, the_command_line_logout_check_follows_or_records_the_logout_sequence) {
  struct Case {
    const char* name;
    LicenceReply licence;
    std::optional<std::uint64_t> baseline;
    bool defer;
    CliLogoutCheck result;
    std::optional<std::uint64_t> baseline_after;
    bool session_kept;
    bool owed_and_woken;
  };
  // A logout is followed only when the daemon is signed out and its sequence is strictly above the
  // baseline: 7 against 5 signs out, 7 against 7 proceeds. An aligned active daemon moves the
  // baseline instead, from 7 to 9, or from none to 4. Following a logout leaves the baseline at 5,
  // and a failed read changes nothing.
  const std::vector<Case> cases = {
      {"above the baseline", {200, licence("signed_out", kW1, fixture::kSessionAccountId, 7)}, 5, false,
       CliLogoutCheck::signed_out, 5, false, false},
      {"above the baseline, deferred", {200, licence("signed_out", kW1, fixture::kSessionAccountId, 7)}, 5, true,
       CliLogoutCheck::signed_out, 5, true, true},
      {"at the baseline", {200, licence("signed_out", kW1, fixture::kSessionAccountId, 7)}, 7, false,
       CliLogoutCheck::proceed, 7, true, false},
      {"aligned above the baseline", {200, licence("active", kW1, fixture::kSessionAccountId, 9)}, 7, false,
       CliLogoutCheck::proceed, 9, true, false},
      {"aligned, no baseline", {200, licence("active", kW1, fixture::kSessionAccountId, 4)}, std::nullopt, true,
       CliLogoutCheck::proceed, 4, true, false},
      {"no status at all", {500, ""}, std::nullopt, false, CliLogoutCheck::proceed, std::nullopt, true, false},
  };
  std::vector<LicenceReply> replies;
  for (const Case& c : cases) replies.push_back(c.licence);
  start_with(replies);
  const auto taken = connection();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    answer_with(i);
    // The first case signs the session out, so each case installs it again, along with its own
    // baseline and cleared logout marks.
    home.install(password_session());
    session::write_daemon_logout_baseline(manager().parts().secret_store, c.baseline);
    *manager().lock_cli_logout_note() = std::nullopt;
    manager().cli_logout_signout_owed().store(false);
    // Waking first and then taking the permit leaves none behind, whether or not one was there
    // before. Waiting without the wake could hang, as the wait does not time out here.
    manager().task_wake().wake();
    ASSERT_TRUE(woken()) << "no permit left over";
    const std::size_t lines_before = log.lines().size();
    EXPECT_EQ(run(account::daemon_cli_logout_check(app, taken, c.defer)), c.result);
    // The note is logged once in the deferred case as well; deferring changes who signs out, not
    // whether the logout is reported.
    const bool followed = c.result == CliLogoutCheck::signed_out;
    EXPECT_EQ(count_lines(kNoteLine, lines_before), followed ? 1U : 0U);
    EXPECT_EQ(manager().has_session(), c.session_kept);
    EXPECT_EQ(manager().cli_logout_signout_owed().load(), c.owed_and_woken);
    // Asked only when a permit is due, since `woken` would otherwise block.
    if (c.owed_and_woken) {
      EXPECT_TRUE(woken());
    }
    EXPECT_EQ(session::read_daemon_logout_baseline(home.store()), c.baseline_after);
  }
  // Checking for a logout only reads the daemon's status; it sends no switch in any case.
  EXPECT_TRUE(switches().empty());
}

TEST_F(DaemonWorkspace, without_a_daemon_the_reconciliation_is_refused) {
  // The session is already in the requested workspace, so the missing daemon is what the refusal
  // is about.
  home.install(session_in(kW2));
  const auto reconciled = run(account::reconcile_daemon_workspace(app, std::string(kW2)));
  EXPECT_EQ(outcome(reconciled), "workspace.daemon_unavailable / the existing daemon session is unavailable for "
                                 "workspace reconciliation / 0 / -");
}

TEST_F(DaemonWorkspace, the_reconciliation_publishes_switches_and_verifies_on_one_connection) {
  start_with({{200, licence("active", kW2)}},
             route("POST", account::kWorkspacesCurrentPath, 200, licence("active", kW2), file("switch")));
  write_text(file("switch"), "");
  answer_with(0);
  const auto taken = connection();
  struct Case {
    const char* name;
    std::optional<std::uint64_t> sync_ready_generation;
    bool sync_ready;
  };
  // `sync_ready` follows from comparing the stored generation with the connection's epoch: equal
  // gives true, epoch + 1 or no value gives false. The reconciliation succeeds in all three cases.
  const Case cases[] = {
      {"the vault ready on this connection", taken.epoch, true},
      {"the vault ready on another", taken.epoch + 1, false},
      {"the vault never ready", std::nullopt, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    home.install(session_in(kW2));
    manager().lock_state()->sync_ready_generation = c.sync_ready_generation;
    const auto reconciled = run(account::reconcile_daemon_workspace(app, std::string(kW2)));
    EXPECT_EQ(outcome(reconciled), "ok");
    // The switch is sent even though the daemon already reports W2, once per reconciliation.
    EXPECT_EQ(switches().size(), i + 1);
    EXPECT_EQ(switches().back().body, switch_body(kW2));
    EXPECT_EQ(daemon_member("generation"), std::to_string(taken.epoch));
    EXPECT_EQ(daemon_member("sync_ready"), c.sync_ready ? "true" : "false");
  }
  const auto published = switches_when_published();
  ASSERT_FALSE(published.empty());
  // The first entry belongs to the first round, when no switch had been recorded. Had the status
  // gone out only after the switch, it would be 1.
  EXPECT_EQ(published.front(), 0U) << "the status went out before the switch request";
}

TEST_F(DaemonWorkspace, a_reconciliation_after_a_command_line_logout_leaves_the_sign_out_owed_and_switches_nothing) {
  // The switch route is open and would succeed, so an empty switch list shows that the
  // reconciliation held back by itself. Sequence 7 above the baseline 5 written below makes this a
  // logout to follow.
  start_with({{200, licence("signed_out", kW1, fixture::kSessionAccountId, 7)}},
             route("POST", account::kWorkspacesCurrentPath, 200, licence("active", kW2), file("switch")));
  write_text(file("switch"), "");
  answer_with(0);
  home.install(session_in(kW2));
  session::write_daemon_logout_baseline(manager().parts().secret_store, 5);
  const auto reconciled = run(account::reconcile_daemon_workspace(app, std::string(kW2)));
  // The found logout is not an error for the caller: the reconciliation ends well and leaves the
  // rest to the flag and the wake-up.
  EXPECT_EQ(outcome(reconciled), "ok");
  EXPECT_TRUE(switches().empty());
  EXPECT_EQ(count_lines(kNoteLine), 1U);
  EXPECT_TRUE(manager().cli_logout_signout_owed().load());
  EXPECT_TRUE(manager().has_session()) << "signed out by the session task's next round";
  EXPECT_TRUE(woken());
}

// The refresh holds `operations` while the installed reconciler runs, the
// command-line logout check included.
asio::awaitable<Result<session::FreshToken, cloud::CloudError>> fresh_token_under_operations(
    session::SessionManager& manager) {
  auto locking = manager.operations().lock();
  // `held` lives in the coroutine's frame until it ends, so the lock covers the whole refresh. A
  // sign-out that waited for the same lock from inside the refresh would never get it.
  const auto held = co_await std::move(locking);
  auto fetching = manager.fresh_access_token(false);
  co_return co_await std::move(fetching);
}

// A refresh that moves the password session from W1 to W2 at the account-service
// stand-in, the daemon answering GET "/v1/licence" with `licence_body` and the
// switch with a status in W2, the reconciler installed.
class RefreshReconciliation : public DaemonWorkspace {
 protected:
  void arrange(const std::string& licence_body) {
    start_with({{200, licence_body}},
               route("POST", account::kWorkspacesCurrentPath, 200, licence("active", kW2), file("switch")));
    write_text(file("switch"), "");
    answer_with(0);
    // Installed before any session or refresh exists, so the refresh under test finds the
    // reconciler in place.
    ASSERT_TRUE(account::install_workspace_reconciler(app, manager()));
    cloud::SessionFile expiring = password_session();
    expiring.access = vorn::SecretText(token(kW1));
    // Ten seconds of validity left is little enough for the refresh to happen even though the
    // caller passes false.
    expiring.access_exp = static_cast<std::int64_t>(session::test::kNow) + 10;
    home.install(expiring);
    // The reply has no workspace member; the move to W2 is told only by the `ws` claim inside the
    // new access token.
    home.server.script("POST", "/v1/auth/refresh",
                       {ScriptedReply::Kind::Answer, 200, {},
                        R"({"access":")" + token(kW2, static_cast<std::int64_t>(session::test::kNow) + 7200) +
                            R"(","refresh":"new-refresh-token"})"});
  }
  // The re-bind committed in memory and in session.bin.
  void expect_committed_in_w2() {
    // The stored copy is read before the state lock is taken, so the file access does not happen
    // under it.
    const auto stored = home.stored();
    ASSERT_TRUE(stored);
    const auto state = manager().lock_state();
    ASSERT_TRUE(state->session);
    EXPECT_EQ(state->session->workspace->id, kW2);
    EXPECT_EQ(stored->workspace->id, kW2);
    // Both pending marks must be gone in memory and on disk; one left in the file would make the
    // move look unfinished after a restart.
    EXPECT_FALSE(state->session->workspace_rebind_pending);
    EXPECT_FALSE(state->session->workspace_switch_pending);
    EXPECT_FALSE(stored->workspace_rebind_pending);
    EXPECT_FALSE(stored->workspace_switch_pending);
    EXPECT_TRUE(state->online);
  }
};

TEST_F(RefreshReconciliation, a_refresh_that_moves_the_session_switches_and_verifies_the_daemon) {
  arrange(licence("active", kW2));
  // A second installation is refused, and the first reconciler stays in use, as the single switch
  // below shows.
  const auto again = account::install_workspace_reconciler(app, manager());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "workspace rebinder is already configured");

  const auto fresh = run(fresh_token_under_operations(manager()));
  ASSERT_TRUE(fresh) << described(fresh.error());
  EXPECT_TRUE(fresh->refreshed);
  EXPECT_TRUE(fresh->rebind);
  // Exactly one switch for one refresh; more would mean that the reconciler ran twice.
  ASSERT_EQ(switches().size(), 1U);
  EXPECT_EQ(switches()[0].body, switch_body(kW2));
  EXPECT_EQ(daemon_member("generation"), std::to_string(connection().epoch));
  EXPECT_EQ(daemon_member("grant_ready"), "true");
  expect_committed_in_w2();
}

// The refresh holds `operations`, which the app's own sign-out waits for: the
// command-line logout is left owed to the session task instead of waited on.
TEST_F(RefreshReconciliation, a_command_line_logout_found_inside_the_refresh_is_left_to_the_session_task) {
  arrange(licence("signed_out", kW1, fixture::kSessionAccountId, 7));
  // The baseline 5 lies below the daemon's sequence 7, so the reconciler meets the logout while
  // the refresh holds the lock.
  session::write_daemon_logout_baseline(manager().parts().secret_store, 5);
  const auto fresh = run(fresh_token_under_operations(manager()));
  // The refresh still succeeds and its move to W2 is committed below: the logout stops the
  // daemon's switch, not the new tokens, which the account service has already handed out.
  ASSERT_TRUE(fresh) << described(fresh.error());
  EXPECT_TRUE(switches().empty());
  EXPECT_TRUE(manager().cli_logout_signout_owed().load());
  EXPECT_TRUE(woken());
  expect_committed_in_w2();
}

}  // namespace
