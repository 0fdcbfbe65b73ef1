// One round of the session task at a time, each row naming every request the daemon
// test program and the account-service stand-in recorded, the log lines, session.bin
// and the hand-over state the status reports.

#include <future>
#include <string>
#include <vector>

#include "session/session_errors.hpp"
#include "session/sign_out.hpp"
#include "task_fixture.hpp"

namespace {

using namespace vorn::desktop;
namespace fixture = vorn::desktop::test;

// The full line including its padding, because count() compares whole lines for equality.
constexpr std::string_view kMintedLine =
    "INFO  vorn_desktop_lib::session: daemon session minted; waiting for the daemon to adopt it";

class SessionRound : public TaskFixture {};

// Minting and delivery are split over two rounds. The first stores the grant in session.bin and
// reports "pending", the second sends it to the daemon, and only adoption removes it from the
// file.
TEST_F(SessionRound, a_password_session_is_minted_in_one_round_and_delivered_in_the_next) {
  start_daemon(licence("signed_out"), route("POST", kSessionPath, 200, licence()));
  home.install(minting());
  script_mint();

  round();
  const auto minted = mints();
  ASSERT_EQ(minted.size(), 1U);
  EXPECT_EQ(minted[0].method + " " + minted[0].body, "POST {}");
  EXPECT_EQ(authorization_of(minted[0]), "Bearer " + token());
  EXPECT_EQ(count(kMintedLine), 1U);
  EXPECT_EQ(stored_grant(), std::string(kMintedRefresh));
  EXPECT_EQ(handover_value(), "pending");
  // The licence read is the only daemon request so far, which shows that the minting round does
  // not go on to deliver.
  EXPECT_EQ(daemon_requests(), std::vector<std::string>{"GET /v1/licence"});

  round();
  EXPECT_EQ(mints().size(), 1U) << "nothing minted again";
  const auto delivered = calls(kSessionPath);
  ASSERT_EQ(delivered.size(), 1U);
  const auto body = vorn::json::parse_json_value(delivered[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body->find("refresh")->as_text(), kMintedRefresh);
  EXPECT_TRUE(body->find("sync_vault_key")) << "the vault loaded for the active session goes along";
  EXPECT_TRUE(logged("INFO  vorn_desktop_lib: daemon adopted the cloud session (daemon device id " +
                     home.device().device_id + ")"));
  EXPECT_EQ(handover_value(), "handed_over");
  EXPECT_FALSE(stored_grant()) << "the adopted grant leaves session.bin";
  // The single mint is all the account service saw over both rounds; the delivery talks to the
  // daemon alone.
  EXPECT_EQ(home.server.requests().size(), 1U);
}

// An active daemon on this device needs nothing when there is no key to give, or when its
// generation has the key already. The two halves of the test take these reasons in turn.
TEST_F(SessionRound, an_aligned_daemon_is_only_read_while_the_vault_is_not_loaded_or_already_with_it) {
  start_daemon(licence());
  home.install(minting());
  lock_vault();
  round();
  EXPECT_EQ(daemon_requests(), std::vector<std::string>{"GET /v1/licence"});
  const std::uint64_t epoch = connection().epoch;
  // The generation reported is the connection's epoch, so for an epoch of 1 the text is "1/false":
  // adopted, but without the vault.
  EXPECT_EQ(daemon_generation(), std::to_string(epoch) + "/false");

  // This generation holds the vault already: adopted with sync ready kept.
  {
    // The block ends the hold on the state before round() runs, as the round needs that state
    // itself. Both fields are set because the ready flag counts for the generation it was recorded
    // with.
    auto state = home.manager().lock_state();
    state->handover->sync_ready = true;
    state->handover->generation = epoch;
  }
  round();
  EXPECT_EQ(daemon_requests(), (std::vector<std::string>{"GET /v1/licence", "GET /v1/licence"}));
  EXPECT_EQ(daemon_generation(), std::to_string(epoch) + "/true");
  EXPECT_TRUE(home.server.requests().empty());
  EXPECT_EQ(count(kMintedLine), 0U);
}

// Alignment alone does not end the work here: the vault is loaded and this generation lacks it. A
// password session passes the key along with a delivery, so it has to mint a grant first, even
// though the daemon is already active.
TEST_F(SessionRound, an_aligned_password_session_with_its_vault_is_minted_then_delivered_with_the_key) {
  start_daemon(licence(), route("POST", kSessionPath, 200, licence()));
  home.install(minting());
  script_mint();
  round();
  EXPECT_TRUE(logged("INFO  vorn_desktop_lib: the daemon's session is aligned; the sync vault goes to this process "
                     "generation"));
  EXPECT_EQ(mints().size(), 1U);
  EXPECT_TRUE(calls(kSessionPath).empty());
  round();
  const auto delivered = calls(kSessionPath);
  ASSERT_EQ(delivered.size(), 1U);
  const auto body = vorn::json::parse_json_value(delivered[0].body);
  ASSERT_TRUE(body && body->find("sync_vault_key"));
  EXPECT_EQ(body->find("sync_vault_key")->as_text()->size(), 44U);
  EXPECT_EQ(daemon_generation(), std::to_string(connection().epoch) + "/true");
  EXPECT_EQ(handover_value(), "handed_over");
}

// Under a browser sign-in the daemon's session can only come from a hand-over, so the round
// records one as owed and makes no mint or delivery, whether or not one was pending before.
TEST_F(SessionRound, a_browser_session_never_mints) {
  struct Case {
    const char* name;
    bool pending_op;
    std::size_t licence_reads;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"a fresh hand-over is owed", false, 1,
       "INFO  vorn_desktop_lib: the daemon is signed out under a browser sign-in; a fresh hand-over is owed"},
      {"a pending hand-over ends the round at once", true, 0, ""},
  };
  start_daemon(licence("signed_out"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The daemon and the log serve both cases, so each case is measured by what it adds: one
    // licence read for the first, none for the second.
    const std::size_t before = calls(kLicencePath).size();
    const std::size_t lines = log.lines().size();
    home.install(home.session());
    // In this case the op exists before the round, which then stops ahead of the licence read. In
    // the other case the round has to create the op itself, and the check on session.bin below
    // covers both.
    if (c.pending_op) {
      ASSERT_TRUE(home.manager().ensure_handover_op());
    }
    round();
    EXPECT_EQ(calls(kLicencePath).size() - before, c.licence_reads);
    const auto stored = home.stored();
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->handover) << "a hand-over op in session.bin";
    // An empty text means that the round must log nothing at all, which is stricter than the
    // absence of one particular line.
    if (c.line.empty()) {
      EXPECT_EQ(log.lines().size(), lines);
    } else {
      EXPECT_TRUE(logged(c.line));
    }
    EXPECT_TRUE(mints().empty());
    EXPECT_TRUE(calls(kSessionPath).empty());
  }
}

// A browser session gives the key through the unlock path and not in a session delivery. A 204
// marks the generation ready, while a 409 is logged with its code and leaves it not ready.
TEST_F(SessionRound, a_browser_session_hands_the_vault_key_over_and_records_the_answer) {
  struct Case {
    const char* name;
    unsigned status;
    std::string body;
    std::string line;
    bool sync_ready;
  };
  const std::vector<Case> cases = {
      {"taken", 204, "", "INFO  vorn_desktop_lib: sync vault handed to this daemon generation", true},
      {"locked", 409, R"({"error":"sync.locked"})",
       "WARN  vorn_desktop_lib: daemon answered 409 to /v1/sync/keys/unlock (sync.locked); sync stays locked", false},
  };
  // Routes are fixed when the daemon starts, so both answers are set up in advance and tied to the
  // files unlock-0 and unlock-1; the file present at the time picks the answer.
  std::string routes;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    routes += (i ? "," : "") + std::string(R"({"method":"POST","path":"/v1/sync/keys/unlock","status":)") +
              std::to_string(cases[i].status) + R"(,"body":)" + vorn::json::quote_text(cases[i].body) +
              R"(,"if_exists":)" + vorn::json::quote_text((temp.path() / ("unlock-" + std::to_string(i))).string()) +
              "}";
  }
  start_daemon(licence(), routes);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // The previous case's file goes first, so that one unlock route applies at a time. With
    // unlock-0 left in place, the 204 could answer the second case as well.
    if (i > 0) std::filesystem::remove(temp.path() / ("unlock-" + std::to_string(i - 1)));
    write_text(temp.path() / ("unlock-" + std::to_string(i)), "");
    home.install(home.session());
    // The first case leaves sync_ready set for this same generation. Without a fresh state the
    // second round would take the vault as handed over and send no unlock.
    home.manager().lock_state()->handover = session::DaemonHandoverState{};
    round();
    const auto unlocks = calls(kUnlockPath);
    // Recorded calls pile up over the cases, so case i expects i + 1 of them and reads its own at
    // index i.
    ASSERT_EQ(unlocks.size(), i + 1);
    const auto body = vorn::json::parse_json_value(unlocks[i].body);
    ASSERT_TRUE(body);
    EXPECT_TRUE(body->find("sync_vault_key"));
    EXPECT_TRUE(logged(c.line));
    EXPECT_EQ(daemon_generation(), std::to_string(connection().epoch) + (c.sync_ready ? "/true" : "/false"));
  }
  EXPECT_TRUE(mints().empty());
  EXPECT_TRUE(calls(kSessionPath).empty());
}

// The daemon is active but reports a device id other than this one. A password session could mint
// its way out of that; here the round warns after one licence read and changes nothing.
TEST_F(SessionRound, another_device_under_a_browser_session_is_warned_and_left) {
  start_daemon(licence("active", std::nullopt, "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"));
  home.install(home.session());
  round();
  EXPECT_TRUE(logged("WARN  vorn_desktop_lib: the daemon is not signed in under this browser sign-in (Mismatched); a "
                     "browser session never mints a daemon session, so it stays unready until the next browser "
                     "sign-in"));
  EXPECT_EQ(daemon_requests(), std::vector<std::string>{"GET /v1/licence"});
  EXPECT_TRUE(home.server.requests().empty());
}

TEST_F(SessionRound, a_rejected_delivery_drops_the_grant_and_later_rounds_send_nothing) {
  start_daemon(licence("signed_out"), route("POST", kSessionPath, 401, R"({"error":"token_rejected"})"));
  home.install(minting());
  script_mint();
  round();
  // The first round mints, and this second one delivers and receives the 401.
  round();
  EXPECT_TRUE(logged("WARN  vorn_desktop_lib: daemon could not adopt the cloud session (token_rejected); token dropped"));
  EXPECT_EQ(handover_value(), "rejected");
  EXPECT_FALSE(stored_grant());
  // Three more rounds must add nothing: one mint and one delivery in total. If the rejection were
  // forgotten, the signed-out daemon would look like a reason to mint again in each of them.
  for (int i = 0; i < 3; ++i) round();
  EXPECT_EQ(mints().size(), 1U);
  EXPECT_EQ(calls(kSessionPath).size(), 1U);
  EXPECT_EQ(calls(kUnlockPath).size(), 0U);
}

TEST_F(SessionRound, a_command_line_logout_of_the_daemon_is_followed_without_minting) {
  start_daemon(licence("signed_out", 6));
  home.install(minting());
  // The daemon reports logout_seq 6 against this stored baseline of 5, so a logout happened that
  // the app has not seen. The round follows it by ending the app's session, where a signed-out
  // daemon would otherwise lead to a mint.
  write_baseline(5);
  script_mint();
  round();
  EXPECT_TRUE(logged("INFO  vorn_desktop_lib::session: the service was signed out from the command line; signing "
                     "the app out (the service is left as it is)"));
  EXPECT_FALSE(home.manager().has_session());
  EXPECT_TRUE(mints().empty());
  EXPECT_TRUE(calls(kSessionPath).empty());
}

// The reconciler reports that the daemon has no session, so the round mints and delivers one at
// once, without leaving the delivery to the next round, and then asks the reconciler again.
TEST_F(SessionRound, a_missing_daemon_session_at_the_rebind_is_recovered_then_the_hand_over_goes_on) {
  start_daemon(licence(), route("POST", kSessionPath, 200, licence()));
  // The counter is shared with the closure by ownership, since the session manager keeps the
  // reconciler and may hold it longer than this test body lasts.
  auto answers = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(home.manager().set_workspace_reconciler(
      [answers](std::string) -> boost::asio::awaitable<vorn::Result<void, cloud::CloudError>> {
        // fetch_add returns the count before the addition: the first call sees 0 and fails, the
        // second sees 1 and succeeds, which gives the final count of 2.
        if (answers->fetch_add(1) == 0) {
          co_return vorn::fail(cloud::CloudError{"workspace.daemon_session_missing", "no daemon session", 409, {}});
        }
        co_return vorn::Result<void, cloud::CloudError>{};
      }));
  cloud::SessionFile rebinding = minting();
  rebinding.workspace_rebind_pending = true;
  home.install(rebinding);
  // With the vault locked there is no key to pass on, so the aligned daemon needs no second mint
  // or delivery after the recovery, and the generation ends as "/false".
  lock_vault();
  script_mint();
  round();
  EXPECT_EQ(mints().size(), 1U);
  EXPECT_EQ(calls(kSessionPath).size(), 1U);
  EXPECT_EQ(answers->load(), 2);
  EXPECT_FALSE(home.manager().workspace_rebind_pending());
  EXPECT_FALSE(logged_containing("workspace refresh reconciliation deferred"));
  EXPECT_EQ(daemon_generation(), std::to_string(connection().epoch) + "/false") << "the aligned daemon adopted";
}

// The suspension is the only difference from the session that is minted for its vault key above.
// As the vault stays unloaded, the round has no key to hand over and makes no account request.
TEST_F(SessionRound, a_suspended_session_leaves_the_vault_unloaded) {
  start_daemon(licence());
  cloud::SessionFile suspended = minting();
  suspended.suspended_at = "2024-02-29T11:30:00Z";
  home.install(suspended);
  round();
  EXPECT_FALSE(home.manager().sync_vault()->copy_key()) << "not loaded";
  EXPECT_EQ(daemon_generation(), std::to_string(connection().epoch) + "/false");
  EXPECT_TRUE(home.server.requests().empty());
}

TEST_F(SessionRound, without_a_daemon_the_hand_over_is_deferred) {
  // The deferral is logged at debug level only, so the line would be missing from the captured log
  // without this.
  log.include_debug();
  start_daemon(licence());
  home.install(minting());
  stop_daemon();
  // The stored status has to say stopped as well, because ending the process does not by itself
  // show that the round will see the new state.
  store(status_of(daemon::DaemonState::stopped, base_url));
  round();
  EXPECT_TRUE(logged("DEBUG vorn_desktop_lib: session hand-over deferred: daemon is not running"));
  EXPECT_TRUE(home.server.requests().empty());
}

// One round settles the whole request: the native logout at the account service, then the daemon's
// vault lock and licence sign-out, each sent once, with the request flag cleared and the session
// gone.
TEST_F(SessionRound, a_requested_sign_out_of_a_fenced_session_signs_out_everywhere) {
  start_daemon(licence());
  home.install(home.session());
  {
    auto state = home.manager().lock_state();
    state->signout_requested = true;
    state->fenced_at_start = true;
    state->daemon_logout_owed = true;  // as construction leaves a fenced session
  }
  home.server.script("POST", std::string(session::kNativeLogoutPath),
                     {vorn::test::ScriptedReply::Kind::Answer, 204, {}, ""});
  std::size_t published = 0;
  // The listener counts events, so a sign-out that published once for each of its steps would be
  // noticed; one event must cover the entire change.
  app.listen("session:changed", [&published](std::string_view) { ++published; });
  round();
  EXPECT_FALSE(home.manager().signout_requested());
  EXPECT_FALSE(home.manager().has_session());
  EXPECT_EQ(account_requests(session::kNativeLogoutPath).size(), 1U) << "the native logout was sent";
  EXPECT_EQ(published, 1U);
  EXPECT_EQ(calls("/v1/sync/keys/lock").size(), 1U) << "the daemon's sign-out was made";
  EXPECT_EQ(calls("/v1/licence/sign-out").size(), 1U);
  EXPECT_TRUE(calls(kSessionPath).empty());
}

}  // namespace
