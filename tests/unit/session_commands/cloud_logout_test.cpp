// cloud_logout through the real dispatcher: a browser session of W unless a row
// says otherwise, the daemon test program as the Supervisor's tracked child, the
// account-service stand-in verifying every device proof; each row names the
// requests each side recorded, the files left and the events in order.

#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "account_command_fixture.hpp"
#include "delivery_guard/sign_out.hpp"
#include "lib/commands_signin.hpp"
#include "device/secret_store.hpp"
#include "session/markers.hpp"
#include "session/sign_out.hpp"
#include "signin/signin_file.hpp"
#include "signin/signin_state.hpp"

namespace {

using namespace vorn::desktop;
using ::testing::ElementsAre;
using vorn::test::ScriptedReply;

constexpr std::string_view kCancelPath = "/v1/auth/native/cancel";
constexpr std::string_view kPasswordLogoutPath = "/v1/auth/logout";
// Two different causes give this answer: a native logout the service refused, and a fence that
// could not be moved. In both the session is kept, so the command can be sent again.
constexpr std::string_view kRecoveryError =
    R"({"code":"auth.native.unavailable","details":null,"message":"Native session recovery is required.","status":503})";
constexpr std::string_view kIdleSignin =
    R"({"status":"idle","user_code":null,"verification_uri":null,"expires_at":null,"problem":null,"attempt_id":null})";

// Drives a logout against two parties, the local daemon and the account service, and watches their
// order. The daemon's sign-out can be held open by a file, which gives a row a fixed point inside
// the command at which to look, cancel or start something else. Debts that remain are read back
// from the marker file.
class CloudLogout : public AccountCommandFixture {
 protected:
  CloudLogout() : signin(setup_signin(app)) {
    register_signin_commands(bodies, services);
    // Installed before the status is published, so that the published status already describes
    // this session and the install itself does not show up among a row's events.
    home.install(home.session());
    // The status as published before: only what the command changes is sent.
    session::SessionManager::publish_status(app);
  }

  // The daemon's sync-key lock answered 200 and its sign-out 204, held until
  // `released` exists when given.
  static std::string daemon_sign_out_routes(const std::optional<std::filesystem::path>& released = std::nullopt) {
    // Both routes go to the daemon as one comma-joined text. Only the sign-out has the gate, so
    // the key lock is answered at once and the command is certain to stop at the second request.
    return route("POST", delivery_guard::kSyncLockPath, 200, "{}") + "," +
           route("POST", delivery_guard::kDaemonSignOutPath, 204, "", released);
  }
  void answer_native_logout(unsigned status) {
    home.server.script("POST", std::string(session::kNativeLogoutPath), {ScriptedReply::Kind::Answer, status, {}, ""});
  }
  // Starts the daemon reporting this device's active session, its sign-out held
  // until release_daemon_sign_out; the native logout answered 204.
  void hold_daemon_sign_out() {
    // `released_` does not exist yet, so the sign-out stays unanswered until
    // release_daemon_sign_out creates it.
    start_daemon(licence(), daemon_sign_out_routes(released_));
    answer_native_logout(204);
  }
  [[nodiscard]] bool daemon_sign_out_reached() const {
    // Relies on the daemon recording a request before it answers; the count reaches 1 while the
    // reply is still held.
    return wait_until([&] { return daemon_count("POST", delivery_guard::kDaemonSignOutPath) == 1; });
  }
  // The file's existence is the signal; its content does not matter.
  void release_daemon_sign_out() const { write_text(released_, ""); }
  [[nodiscard]] std::vector<vorn::test::RecordedRequest> native_logouts() const {
    std::vector<vorn::test::RecordedRequest> found;
    for (const auto& request : home.server.requests()) {
      if (request.target == session::kNativeLogoutPath) found.push_back(request);
    }
    return found;
  }
  [[nodiscard]] static std::string header_of(const vorn::test::RecordedRequest& request, std::string_view name) {
    for (const auto& [key, value] : request.headers) {
      // Names are compared exactly, case included, so callers pass them in lower case. A missing
      // header gives "", which is why the resend row first checks that the key is not empty: two
      // missing keys would compare equal.
      if (key == name) return value;
    }
    return "";
  }
  [[nodiscard]] std::filesystem::path file(std::string_view name) const { return home.store() / name; }
  // daemon-logout-owed.bin's content as the secret store reads it.
  [[nodiscard]] std::string marker() const {
    const auto read = device::read_secret_store_file(home.store(), session::kDaemonLogoutMarkerFileName, false);
    // An unreadable marker is kept apart from an absent one, so a row expecting "absent" cannot
    // pass because of a failed read.
    if (!read) return "unreadable";
    return *read ? std::string((*read)->view()) : "absent";
  }
  // The daemon's POSTs, in the order it served them.
  [[nodiscard]] std::vector<std::string> daemon_posts() const {
    // Reads are dropped because their number depends on when the daemon is polled; the POSTs are
    // the steps whose order the rows fix.
    std::vector<std::string> posts;
    for (std::string& served : daemon_trail()) {
      if (served.starts_with("POST ")) posts.push_back(std::move(served));
    }
    return posts;
  }
  // The events and answers noted from `from` on, by name.
  [[nodiscard]] std::vector<std::string> names_from(std::size_t from) const {
    const auto all = timeline_names();
    // Clamped, because `from` past the end would form an invalid iterator; the result is then
    // simply empty.
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }

  std::shared_ptr<signin::Signin> signin;

 private:
  // Set up from the base fixture's `temp`, which is built before this member.
  std::filesystem::path released_ = temp.path() / "release-sign-out";
};

// Two stages: the logout succeeds without a daemon and leaves a marker, then a daemon is started
// and a single session round pays the debt and removes it.
TEST_F(CloudLogout, with_the_daemon_stopped_the_service_signs_out_and_the_daemon_stays_owed_until_a_round) {
  answer_native_logout(204);
  const std::size_t from = timeline().size();
  const CommandAnswer answer = invoke("cloud_logout");
  EXPECT_TRUE(answer.ok) << answer;
  EXPECT_NE(answer.json.find(R"("state":"signed_out")"), std::string::npos) << answer;
  // The answer is the snapshot after the sign-out, so the caller need not ask for the state again.
  EXPECT_EQ(answer.json, snapshot_text());
  EXPECT_EQ(native_logouts().size(), 1U);
  EXPECT_EQ(native_logouts()[0].proof_fault, "");
  EXPECT_FALSE(std::filesystem::exists(file("session.bin")));
  EXPECT_EQ(marker(), "1") << "the daemon sign-out stays owed";
  EXPECT_THAT(names_from(from), ElementsAre("browser-auth:changed", "session:changed", "answer cloud_logout"));

  start_daemon(licence(), daemon_sign_out_routes());
  // No further logout is invoked: the round finds the debt by itself, locks the sync keys, signs
  // the daemon out and clears both the marker and the flag in memory.
  run(session_round_task(app));
  EXPECT_THAT(daemon_posts(), ElementsAre("POST /v1/sync/keys/lock", "POST /v1/licence/sign-out"));
  const auto served = daemon_trail();
  const auto signed_out = std::find(served.begin(), served.end(), "POST /v1/licence/sign-out");
  // The search starts at the sign-out, so a licence read before it does not count. Had there been
  // no sign-out, the range would be empty and the check would fail.
  EXPECT_NE(std::find(signed_out, served.end(), "GET /v1/licence"), served.end()) << "the daemon read afterwards";
  EXPECT_EQ(marker(), "absent");
  EXPECT_FALSE(home.manager().lock_state()->daemon_logout_owed);
}

TEST_F(CloudLogout, the_daemon_is_signed_out_before_the_service_is_asked) {
  hold_daemon_sign_out();
  auto answered = start("cloud_logout");
  ASSERT_TRUE(daemon_sign_out_reached());
  EXPECT_TRUE(home.server.requests().empty()) << "nothing at the service while the daemon answers";
  // The debt is on disk before the daemon has answered, so a process ending at this point would
  // leave a record of the sign-out still owed.
  EXPECT_EQ(marker(), "1");
  release_daemon_sign_out();
  const CommandAnswer answer = answered.get();
  EXPECT_TRUE(answer.ok) << answer;
  EXPECT_EQ(native_logouts().size(), 1U);
  EXPECT_THAT(daemon_posts(), ElementsAre("POST /v1/sync/keys/lock", "POST /v1/licence/sign-out"));
  EXPECT_EQ(marker(), "absent");
  EXPECT_FALSE(std::filesystem::exists(file("session.bin")));
}

// The refusal leaves a revocation stored in the session. The second logout sends that same one
// again with the same idempotency key, so the service can recognise the repeat.
TEST_F(CloudLogout, a_refused_native_logout_keeps_the_session_and_is_resent_unchanged) {
  answer_native_logout(503);
  // Events accumulate over the whole test, so each logout is counted from its own starting index:
  // one session:changed after the first, none after the second.
  const std::size_t events_before = events().size();
  const CommandAnswer first = invoke("cloud_logout");
  EXPECT_EQ(first, (CommandAnswer{false, std::string(kRecoveryError)}));
  const auto stored = home.stored();
  ASSERT_TRUE(stored && stored->native);
  EXPECT_TRUE(stored->native->revocation) << "session.bin holds the session with its revocation";
  EXPECT_TRUE(home.manager().has_session());
  const auto after_first = events();
  ASSERT_EQ(std::count(after_first.begin() + static_cast<std::ptrdiff_t>(events_before), after_first.end(),
                       "session:changed"),
            1);

  // Taken after the first logout, so that its session:changed falls outside the second count.
  const std::size_t events_between = events().size();
  const CommandAnswer second = invoke("cloud_logout");
  EXPECT_EQ(second, first);
  const auto sent = native_logouts();
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[1].body, sent[0].body) << "byte for byte";
  EXPECT_FALSE(header_of(sent[0], "idempotency-key").empty());
  EXPECT_EQ(header_of(sent[1], "idempotency-key"), header_of(sent[0], "idempotency-key"));
  const auto after_second = events();
  EXPECT_EQ(std::count(after_second.begin() + static_cast<std::ptrdiff_t>(events_between), after_second.end(),
                       "session:changed"),
            0)
      << "the change key is unchanged";
}

TEST_F(CloudLogout, a_browser_sign_in_awaiting_approval_is_cancelled_and_its_report_is_idle) {
  ScriptedReply cancelled;
  cancelled.body = "{}";
  home.server.script("POST", std::string(kCancelPath), cancelled);
  answer_native_logout(204);
  const std::uint64_t attempt = signin->begin_attempt();
  signin::SigninStatus awaiting;
  awaiting.status = signin::SigninStatusKind::AwaitingBrowser;
  awaiting.user_code = "ABCDE-FGHJK";
  awaiting.verification_uri = "https://example.com/activate";
  awaiting.expires_at = "2030-01-01T00:00:00Z";
  signin->set_status(attempt, awaiting);
  // The stored file describes the same attempt as the status above, with the same user code and
  // expiry, so memory and disk agree on what is to be cancelled.
  signin::SigninFile stored;
  stored.v = 1;
  stored.request_id = vorn::SecretText("1d2c3b4a-5968-4776-8584-93a2b1c0d9e8");
  stored.redemption_id = vorn::SecretText("2e3d4c5b-6a79-4887-9695-a4b3c2d1e0f9");
  stored.install_id = vorn::SecretText(vorn::desktop::test::kSessionInstallId);
  stored.step = signin::SigninStep::wait;
  stored.started_ms = 1700000000000;
  // 900000 ms after the start, a window of fifteen minutes.
  stored.deadline_ms = 1700000900000;
  signin::Transaction transaction;
  transaction.transaction_id = vorn::SecretText("5b0c1d2e-3f40-4a51-8b62-7c8d9e0fa1b2");
  transaction.transaction_code = vorn::SecretText("AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3");
  transaction.user_code = vorn::SecretText("ABCDE-FGHJK");
  transaction.expires_at = "2030-01-01T00:00:00Z";
  stored.transaction = std::move(transaction);
  ASSERT_FALSE(signin::write_signin_file(home.manager().parts().secret_store, stored));
  const std::size_t from = timeline().size();

  EXPECT_TRUE(invoke("cloud_logout").ok);
  // The cancel request may reach the service after the command has answered, so the row waits for
  // both requests. Their order is not fixed either, hence the search by target below instead of by
  // index.
  ASSERT_TRUE(wait_until([&] { return home.server.requests().size() == 2; }));
  std::size_t cancels = 0;
  for (const auto& request : home.server.requests()) {
    if (request.target == kCancelPath) {
      ++cancels;
      EXPECT_EQ(request.proof_fault, "");
    }
  }
  EXPECT_EQ(cancels, 1U);
  EXPECT_FALSE(std::filesystem::exists(file("signin.bin")));
  const auto noted = timeline();
  ASSERT_GT(noted.size(), from);
  // The sign-in's report is the first thing noted after `from`, ahead of what the session's own
  // sign-out publishes.
  EXPECT_EQ(noted[from].name, "browser-auth:changed");
  EXPECT_EQ(noted[from].payload, kIdleSignin);
  EXPECT_EQ(invoke("browser_auth_status"), (CommandAnswer{true, std::string(kIdleSignin)}));
}

// The daemon's held answer leaves a gap in which a new attempt begins after the logout has
// cancelled the old one. The rest of the logout must not reset that newer attempt to idle.
TEST_F(CloudLogout, a_sign_in_started_during_the_sign_out_keeps_its_report) {
  hold_daemon_sign_out();
  auto answered = start("cloud_logout");
  ASSERT_TRUE(daemon_sign_out_reached());
  (void)signin->begin_attempt();
  const signin::SigninStatus finishing = signin->status();
  // Checks the setup: begin_attempt already publishes Finishing with an id, so the comparison at
  // the end is against a report that an idle reset would change.
  ASSERT_EQ(finishing.status, signin::SigninStatusKind::Finishing);
  ASSERT_TRUE(finishing.attempt_id);
  release_daemon_sign_out();
  EXPECT_TRUE(answered.get().ok);
  EXPECT_EQ(signin->status(), finishing);
}

TEST_F(CloudLogout, the_user_sign_out_takes_the_place_of_a_command_line_logout_debt) {
  // The debt exists twice, as a marker file and as a flag in memory. Both are set here, as both
  // have to be gone afterwards; a file left behind could bring the debt back at a later start.
  write_text(file(session::kCliLogoutMarkerFileName), std::string(session::kMarkerContent));
  home.manager().cli_logout_signout_owed().store(true);
  answer_native_logout(204);
  EXPECT_TRUE(invoke("cloud_logout").ok);
  EXPECT_FALSE(std::filesystem::exists(file(session::kCliLogoutMarkerFileName)));
  EXPECT_FALSE(home.manager().cli_logout_signout_owed().load());
  // Had the command-line debt been worked off separately, its log line would name the command
  // line; its absence shows that the user's logout replaced it.
  for (const std::string& line : log.lines()) EXPECT_EQ(line.find("command line"), std::string::npos) << line;
}

// Unlike a browser session, a password session does not survive a refusal by the service: the 500
// replies are ignored and session.bin goes. What stops the logout is local, the failure to store a
// new fence.
TEST_F(CloudLogout, a_password_session_is_dropped_whatever_the_service_answers_unless_the_fence_cannot_move) {
  struct Case {
    const char* name;
    bool install_unreadable;
    std::size_t revocations;
    bool ok;
  };
  // Without a new fence the sign-out cannot be stored, so nothing is revoked yet.
  for (const Case& c :
       {Case{"refused revocations", false, 2, true}, Case{"auth-install.bin a folder", true, 0, false}}) {
    SCOPED_TRACE(c.name);
    // Installed anew for each row, because the first row's logout drops the session.
    home.install(password_session());
    home.server.script("POST", std::string(kPasswordLogoutPath), {ScriptedReply::Kind::Answer, 500, {}, ""});
    // The record spans both rows: the first takes the count from 0 to 2, the second leaves it at
    // 2, a difference of 0.
    const std::size_t logouts_before = account_count("POST", kPasswordLogoutPath);
    if (c.install_unreadable) {
      // A folder under the file's name makes reading and writing it fail. It stays in place
      // afterwards, so this row has to come last.
      std::filesystem::remove(file("auth-install.bin"));
      std::filesystem::create_directory(file("auth-install.bin"));
    }
    const CommandAnswer answer = invoke("cloud_logout");
    EXPECT_EQ(account_count("POST", kPasswordLogoutPath) - logouts_before, c.revocations);
    if (c.ok) {
      EXPECT_TRUE(answer.ok) << answer;
      EXPECT_NE(answer.json.find(R"("state":"signed_out")"), std::string::npos) << answer;
      EXPECT_FALSE(std::filesystem::exists(file("session.bin")));
    } else {
      EXPECT_EQ(answer, (CommandAnswer{false, std::string(kRecoveryError)}));
      // The failure is remembered in the state, next to a session that is still loaded and still
      // stored.
      EXPECT_TRUE(home.manager().lock_state()->fence_bump_failed);
      EXPECT_TRUE(home.manager().has_session()) << "the session is kept";
      EXPECT_TRUE(home.stored());
    }
  }
}

TEST_F(CloudLogout, abandoned_while_it_waits_for_the_cycle_lock_it_changes_nothing) {
  start_daemon(licence());
  const std::string before = home.bytes();
  const std::size_t from = timeline().size();
  // Taken before the command starts, so the command is bound to stop at the lock, ahead of its
  // first change to the session.
  auto held = take_cycle_lock();
  CancellableCall call = start_cancellable("cloud_logout");
  cancel_until_ended(call);
  EXPECT_EQ(call.answer.get(), std::nullopt) << "ended by its cancellation";
  // Released before the check below, which would otherwise see this test's own hold instead of one
  // left by the cancelled command.
  held.reset();
  EXPECT_FALSE(cycle_lock_held());
  EXPECT_TRUE(home.server.requests().empty());
  EXPECT_EQ(daemon_trail(), std::vector<std::string>{});
  // The stored session is compared byte for byte, so even a rewrite that keeps the session usable
  // would be noticed.
  EXPECT_EQ(home.bytes(), before);
  EXPECT_EQ(marker(), "absent");
  EXPECT_TRUE(home.manager().has_session());
  // Only the sign-in cancel that comes before the wait reports.
  EXPECT_THAT(names_from(from), ElementsAre("browser-auth:changed"));
}

// The counterpart to the row above: once the daemon has been asked, cancelling no longer undoes
// the logout. The service's sign-out and the removal of session.bin still follow, so the two sides
// do not end up in different states.
TEST_F(CloudLogout, abandoned_inside_the_daemon_sign_out_it_still_signs_out_at_the_service) {
  hold_daemon_sign_out();
  CancellableCall call = start_cancellable("cloud_logout");
  ASSERT_TRUE(daemon_sign_out_reached());
  // Sent while the daemon's answer is still held, so the cancellation arrives inside that request
  // and not after it.
  cancel(call);
  release_daemon_sign_out();
  (void)call.answer.get();
  EXPECT_EQ(native_logouts().size(), 1U);
  EXPECT_FALSE(std::filesystem::exists(file("session.bin")));
  EXPECT_FALSE(home.manager().has_session());
  // The lock must be free even though the caller gave up midway, or later account commands would
  // wait for it.
  EXPECT_FALSE(cycle_lock_held());
}

}  // namespace
