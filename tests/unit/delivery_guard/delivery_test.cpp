// The daemon session's minting and delivery against the account-service stand-in
// ("/v1/auth/sessions", minting tokens whose "ws" each case chooses) and the daemon
// test program run as the Supervisor's tracked child ("/v1/licence",
// "/v1/licence/session", its record file), for a password session in the fixture
// workspace with the fixture identity; each case reads what both sides recorded.

#include <boost/algorithm/string/predicate.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "delivery_guard/delivery.hpp"
#include "framework/app.hpp"
#include "framework/core.hpp"
#include "guard_fixture.hpp"
#include "json/value.hpp"
#include "session/session_errors.hpp"
#include "session/signout_debts.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorn::desktop;
using delivery_guard::Delivery;
using delivery_guard::DeliveryOutcome;
using vorn::test::ScriptedReply;
namespace fixture = vorn::desktop::test;

constexpr std::string_view kOtherWorkspace = "2d3e4f5a-6b7c-4d8e-9f0a-1b2c3d4e5f6a";
constexpr std::string_view kMintedRefresh = "minted-daemon-refresh-token";
constexpr std::string_view kSessionPath = "/v1/licence/session";
constexpr std::string_view kNoteLine =
    "the service was signed out from the command line; signing the app out (the service is left as it is)";

// The parts of an error that expect_error compares; the status stays 0 for an error that carries
// no HTTP status.
struct Expected {
  std::string code;
  std::string message;
  std::uint16_t status = 0;
};

// Joins the two sides of a delivery. script_mint prepares the account service's reply,
// start_daemon and select_post the daemon's, and mint or guard runs the code under test on the
// current connection. Afterwards mints() and deliveries() tell what each side received, while
// stored_grant, handover_value and baseline tell what was kept.
class DaemonDelivery : public GuardFixture {
 protected:
  DaemonDelivery() {
    // The runtime and the managed objects are in place before a test body runs, since the delivery
    // functions are handed only the app, a connection and the session manager.
    core_->runtime = std::make_unique<vorn::fw::Runtime>(1, 1);
    app.manage(client);
    app.manage(supervisor);
    app.manage<session::SessionManager>(home.shared());
    (void)identity();  // loaded, as the running program has it
  }
  // The runtime is stopped in the destructor's body, which runs before the members it may still
  // use are destroyed.
  ~DaemonDelivery() override { core_->runtime->shutdown(); }

  // An access token of the fixture account whose "ws" is `workspace`.
  [[nodiscard]] static std::string token(std::string_view workspace) {
    return fixture::access_token(vorn::json::JsonObjectBuilder()
                                     .put("sub", fixture::kSessionAccountId)
                                     .put("ws", workspace)
                                     .put("exp", fixture::kSessionExp)
                                     .finish());
  }
  // The password session with no grant waiting, its access token in `workspace`.
  [[nodiscard]] static cloud::SessionFile minting(std::string_view workspace = fixture::kSessionWorkspaceId) {
    cloud::SessionFile file = password_session();
    // Without a waiting refresh token the delivery has to mint one; with it, the waiting one would
    // be delivered and the mint skipped.
    file.daemon_refresh.reset();
    file.access = vorn::SecretText(token(workspace));
    return file;
  }
  // What the daemon reports holding for this session, with `state` and `logout_seq`.
  [[nodiscard]] std::string licence(std::string_view state = "active",
                                    std::optional<std::uint64_t> logout_seq = std::nullopt) const {
    // The sequence is left out of the object entirely when there is none, which is how a daemon
    // that reports no sequence looks to the reader.
    return R"({"state":")" + std::string(state) + R"(","online":true,"device_id":")" + home.device().device_id +
           R"(","sign_pub":")" + home.device().sign_pub + R"(","workspace":{"id":")" +
           std::string(fixture::kSessionWorkspaceId) + R"("},"account_id":")" +
           std::string(fixture::kSessionAccountId) + "\"" +
           (logout_seq ? R"(,"logout_seq":)" + std::to_string(*logout_seq) : std::string()) + "}";
  }
  // Starts the daemon answering GET "/v1/licence" with `licence_body` and POST
  // "/v1/licence/session" with the reply select_post chose, each held until
  // release_daemon with `hold`.
  void start_daemon(const std::string& licence_body, const std::vector<LicenceReply>& posts, bool hold = false) {
    // One route is written for each reply, and each is tied to the presence of its own file.
    // Creating and removing these files therefore changes the daemon's answer while it runs, with
    // no restart between cases.
    std::string routes;
    for (std::size_t i = 0; i < posts.size(); ++i) {
      routes += R"({"method":"POST","path":")" + std::string(kSessionPath) + R"(","status":)" +
                std::to_string(posts[i].status) + R"(,"body":)" + vorn::json::quote_text(posts[i].body) +
                R"(,"if_exists":)" + vorn::json::quote_text(post_file(i).string()) +
                (hold ? R"(,"hold_until":)" + vorn::json::quote_text(released_file().string()) : std::string()) +
                "},";
    }
    start_with({{200, licence_body}}, routes);
    answer_with(0);
    select_post(0);
  }
  void start_daemon(const std::string& licence_body, unsigned status, const std::string& body, bool hold = false) {
    start_daemon(licence_body, {{status, body}}, hold);
  }
  void select_post(std::size_t index) {
    // Clears the replies chosen earlier, then enables one. Going from reply 0 to reply 1 removes
    // post-0, stops at 1 and writes post-1; the test on index carries the loop over files that do
    // not exist. Callers go upwards from 0.
    for (std::size_t i = 0; fs::exists(post_file(i)) || i < index; ++i) fs::remove(post_file(i));
    write_text(post_file(index), "");
  }
  void release_daemon() const { write_text(released_file(), ""); }
  void script_mint(std::string_view workspace, ScriptedReply::Kind kind = ScriptedReply::Kind::Answer) {
    // The reply carries an access token for the given workspace, so a case can make the service
    // mint for the wrong one. With Kind::Hold the reply waits until the server is told to release
    // it.
    home.server.script("POST", std::string(delivery_guard::kSessionsPath),
                       {kind, 200, {}, R"({"access":")" + token(workspace) + R"(","refresh":")" +
                                           std::string(kMintedRefresh) + "\"}"});
  }
  [[nodiscard]] std::vector<vorn::test::RecordedRequest> mints() const {
    std::vector<vorn::test::RecordedRequest> found;
    for (auto& request : home.server.requests()) {
      if (request.target == delivery_guard::kSessionsPath) found.push_back(request);
    }
    return found;
  }
  [[nodiscard]] std::vector<RecordedCall> deliveries() const { return recorded_calls(record_file, kSessionPath); }
  [[nodiscard]] std::string handover_value() {
    const auto daemon = vorn::json::parse_json_value(status_member("daemon"));
    // A value that cannot be read becomes a question mark, so a comparison fails with a visible
    // text instead of following a null pointer.
    const auto* value = daemon ? daemon->find("session") : nullptr;
    return value && value->as_text() ? *value->as_text() : "?";
  }
  [[nodiscard]] std::optional<std::string> stored_grant() const {
    // Reads the grant from the stored session and not from memory, so the tests see what would
    // survive a restart.
    const auto stored = home.stored();
    if (!stored || !stored->daemon_refresh) return std::nullopt;
    return std::string(stored->daemon_refresh->view());
  }
  [[nodiscard]] static std::string delivered_refresh(const RecordedCall& call) {
    const auto body = vorn::json::parse_json_value(call.body);
    const auto* refresh = body ? body->find("refresh") : nullptr;
    return refresh && refresh->as_text() ? *refresh->as_text() : "?";
  }
  void write_baseline(std::optional<std::uint64_t> baseline) {
    session::write_daemon_logout_baseline(home.manager().parts().secret_store, baseline);
  }
  [[nodiscard]] std::optional<std::uint64_t> baseline() const {
    return session::read_daemon_logout_baseline(home.store());
  }

  Delivery mint(std::string workspace = std::string(fixture::kSessionWorkspaceId)) {
    return run(delivery_guard::mint_daemon_session(app, connection(), home.manager(), std::move(workspace)));
  }
  Delivery guard() {
    return run(delivery_guard::delivery_guard_check(app, connection(), home.manager(),
                                                    std::string(fixture::kSessionWorkspaceId)));
  }
  // The mint on a thread of its own, for replies the test holds.
  std::future<Delivery> start_mint() {
    // The explicit launch policy gives the mint its own thread at once; a deferred one would not
    // start until get() and the test would wait for a request that never comes. The future's
    // destructor waits for the task, so a held reply must be released, or the daemon stopped,
    // before the test ends.
    return std::async(std::launch::async, [this] { return mint(); });
  }
  void mint_held_while(const std::function<void(cloud::SessionFile&)>& change, const Expected& expected);
  static void expect_error(const Delivery& result, const Expected& expected) {
    // The assertion leaves this helper on success, so error() is not read from a result that has
    // none.
    ASSERT_FALSE(result) << "succeeded";
    EXPECT_EQ(result.error().code, expected.code);
    EXPECT_EQ(result.error().message, expected.message);
    EXPECT_EQ(result.error().status, expected.status);
  }
  // Waits until the daemon recorded `count` deliveries.
  void wait_for_deliveries(std::size_t count) const {
    while (deliveries().size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

 private:
  [[nodiscard]] fs::path released_file() const { return temp.path() / "released"; }
  [[nodiscard]] fs::path post_file(std::size_t index) const { return temp.path() / ("post-" + std::to_string(index)); }
  // Declared before app, which is built from it: members are initialised in the order of their
  // declaration.
  std::shared_ptr<vorn::fw::detail::Core> core_ = std::make_shared<vorn::fw::detail::Core>();

 protected:
  vorn::fw::AppHandle app{core_};
};

TEST_F(DaemonDelivery, a_daemon_signed_out_from_its_command_line_is_followed_without_minting) {
  // Sequence 6 lies above the baseline of 5, so the sign-out happened after the last one known
  // here and the app follows it. A mint and an accepting daemon are prepared as well, so the empty
  // records show a choice and not a failed call.
  start_daemon(licence("signed_out", 6), 200, licence());
  home.install(minting());
  write_baseline(5);
  script_mint(fixture::kSessionWorkspaceId);
  const Delivery result = guard();
  ASSERT_TRUE(result) << result.error().text();
  // The outcome says that nothing was delivered and that the sign-out was followed.
  EXPECT_EQ(*result, (DeliveryOutcome{connection().epoch, false, true}));
  EXPECT_TRUE(mints().empty());
  EXPECT_TRUE(deliveries().empty());
  EXPECT_TRUE(logged_containing(kNoteLine));
  EXPECT_FALSE(home.manager().has_session()) << "the desktop signed itself out";
}

TEST_F(DaemonDelivery, an_aligned_daemon_gets_its_baseline_then_a_minted_session) {
  // An active daemon at sequence 9 moves the baseline from 5 to 9 before the mint, so that old
  // sign-outs up to 9 are not taken for new ones later.
  start_daemon(licence("active", 9), 200, licence("active", 9));
  home.install(minting());
  write_baseline(5);
  script_mint(fixture::kSessionWorkspaceId);
  const Delivery result = guard();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result, (DeliveryOutcome{connection().epoch, true, false}));
  EXPECT_EQ(baseline(), 9U);

  const auto minted = mints();
  ASSERT_EQ(minted.size(), 1U);
  EXPECT_EQ(minted[0].method, "POST");
  EXPECT_EQ(minted[0].body, "{}");
  // HTTP header names have no fixed letter case, so the search ignores it.
  const auto bearer = std::find_if(minted[0].headers.begin(), minted[0].headers.end(),
                                   [](const auto& h) { return boost::algorithm::iequals(h.first, "authorization"); });
  ASSERT_NE(bearer, minted[0].headers.end());
  EXPECT_EQ(bearer->second, "Bearer " + token(fixture::kSessionWorkspaceId));

  const auto delivered = deliveries();
  ASSERT_EQ(delivered.size(), 1U);
  EXPECT_EQ(delivered_refresh(delivered[0]), kMintedRefresh);
  EXPECT_EQ(handover_value(), "handed_over");
  ASSERT_TRUE(home.stored());
  // The daemon's reply to the delivery matches the session, so the adoption completes in the same
  // call and the grant is no longer needed here.
  EXPECT_FALSE(stored_grant()) << "the adopted grant is dropped from session.bin";
}

TEST_F(DaemonDelivery, the_alignment_read_follows_or_records_the_logout_sequence) {
  struct Case {
    const char* name;
    std::string licence;
    std::optional<std::uint64_t> baseline;
    bool followed;
    std::optional<std::uint64_t> baseline_after;
  };
  // An active daemon's sequence becomes the baseline, also when there was none, and a missing
  // sequence leaves the old value. A sign-out is followed only above a known baseline: 6 over 5 is
  // followed, 5 over 5 is not, and 6 with no baseline is not, as nothing shows that it is new.
  // Following leaves the baseline as it was.
  const std::vector<Case> cases = {
      {"aligned, a newer sequence", licence("active", 9), 5, false, 9},
      {"aligned, no baseline yet", licence("active", 4), std::nullopt, false, 4},
      {"aligned, no sequence", licence("active"), 5, false, 5},
      {"signed out at the baseline", licence("signed_out", 5), 5, false, 5},
      {"signed out, no baseline", licence("signed_out", 6), std::nullopt, false, std::nullopt},
      {"signed out above the baseline", licence("signed_out", 6), 5, true, 5},
  };
  std::vector<LicenceReply> replies;
  for (const Case& c : cases) replies.push_back({200, c.licence});
  start_with(replies);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    answer_with(i);
    // Installed anew for each case, because a followed sign-out takes the session away.
    home.install(minting());
    write_baseline(c.baseline);
    const auto followed = run(delivery_guard::read_daemon_alignment(app, connection(), home.manager()));
    ASSERT_TRUE(followed) << followed.error().text();
    EXPECT_EQ(*followed, c.followed);
    EXPECT_EQ(baseline(), c.baseline_after);
    EXPECT_EQ(home.manager().has_session(), !c.followed);
  }
  // The connection is taken while the daemon still runs and used after it stops, so the error
  // comes from the read itself.
  const auto taken = connection();
  stop_daemon();
  const auto unread = run(delivery_guard::read_daemon_alignment(app, taken, home.manager()));
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error(), delivery_guard::internal_error("cannot read the daemon's session state"));
}

TEST_F(DaemonDelivery, refusals_before_the_daemon_is_called) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string workspace;
    Expected error;
    std::size_t mints;  // POST "/v1/auth/sessions" of this case
  };
  const std::string w(fixture::kSessionWorkspaceId);
  const std::string other(kOtherWorkspace);
  // The rows follow the course of a mint. The first four are refused before the service is asked
  // and count no mint; the last two have spent one, and are refused over the minted token's
  // workspace or the failed write. In none of them may the daemon be called.
  const std::vector<Case> cases = {
      {"a browser session", [&] { home.install(home.session()); }, w,
       {"auth.native.unavailable", std::string(session::kNativeRecoveryRequired), 503}, 0},
      {"a sign-out owed",
       [&] {
         home.install(minting());
         // The handle from lock_state ends with this statement, so the state is not locked when
         // the mint starts.
         home.manager().lock_state()->signout_owed = true;
       },
       // An owed sign-out already makes the session unusable, before the pending check.
       w, {"auth.native.unavailable", std::string(session::kNativeRecoveryRequired), 503}, 0},
      {"an access token of another workspace", [&] { home.install(minting(kOtherWorkspace)); }, w,
       {"workspace.reconciliation_required", "the shell session changed before daemon adoption", 0}, 0},
      {"another workspace requested", [&] { home.install(minting()); }, other,
       {"workspace.reconciliation_required", "the shell session changed before daemon adoption", 0}, 0},
      {"a session minted for another workspace",
       [&] {
         home.install(minting());
         script_mint(kOtherWorkspace);
       },
       w, {"workspace.daemon_session_mismatch", "the cloud minted a daemon session for a different workspace", 502},
       1},
      {"session.bin not written",
       [&] {
         home.install(minting());
         script_mint(fixture::kSessionWorkspaceId);
         // Set after the install, so the failure meets the write of the minted grant.
         home.ops->fail_only = "session.bin";
         home.ops->fail_write = "the disk is full";
       },
       w, {"workspace.session_persist_failed", "the disk is full", 0}, 1},
  };
  start_daemon(licence(), 200, licence());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what an earlier case arranged; a write failure or an owed sign-out left over would
    // change the error of the next one.
    home.ops->fail_write.reset();
    home.ops->fail_only.reset();
    home.manager().lock_state()->signout_owed = false;
    c.arrange();
    // Taken after arrange, which installs a session of its own; the comparison below then covers
    // the mint alone.
    const std::string before = home.bytes();
    // The server keeps the requests of all the cases, so a case is judged by the difference.
    const std::size_t mints_before = mints().size();
    expect_error(mint(c.workspace), c.error);
    EXPECT_EQ(mints().size() - mints_before, c.mints);
    EXPECT_EQ(home.bytes(), before) << "session.bin unchanged";
    // A refused mint must leave no grant in the manager either, or a later call would deliver it
    // without minting.
    EXPECT_FALSE(home.manager().daemon_refresh_grant()) << "no grant stored";
  }
  EXPECT_TRUE(deliveries().empty());
}

TEST_F(DaemonDelivery, a_waiting_grant_is_delivered_without_minting) {
  start_daemon(licence(), 200, licence());
  // password_session already carries a refresh token for the daemon. It has to arrive unchanged,
  // and the scripted mint has to stay unused.
  home.install(password_session());
  script_mint(fixture::kSessionWorkspaceId);
  const Delivery result = mint();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(result->redelivered);
  EXPECT_TRUE(mints().empty());
  const auto delivered = deliveries();
  ASSERT_EQ(delivered.size(), 1U);
  EXPECT_EQ(delivered_refresh(delivered[0]), kDaemonRefresh);
}

TEST_F(DaemonDelivery, a_daemon_refusing_the_grant) {
  struct Case {
    const char* name;
    unsigned status;
    std::string body;
    Expected error;
    std::optional<std::string> grant_after;  // in session.bin
    std::string handover;
  };
  // A 401 means the daemon will not take this grant, so it is dropped and the hand-over marked
  // rejected. A 500 says nothing against the grant, which stays in session.bin for a later try.
  // Neither body holds an error text, so the messages are the app's own.
  const std::vector<Case> cases = {
      {"401 without an error text", 401, "{}", {"unauthorized", "the daemon rejected its replacement session", 401},
       std::nullopt, "rejected"},
      {"500", 500, "{}",
       {"workspace.daemon_adoption_failed", "the daemon could not adopt its replacement session", 500},
       std::string(kDaemonRefresh), "none"},
  };
  std::vector<LicenceReply> posts;
  for (const Case& c : cases) posts.push_back({c.status, c.body});
  start_daemon(licence(), posts);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    select_post(i);
    home.install(password_session());
    // Clears the rejected state left by the 401 case, so that the value read after the 500 case is
    // its own.
    home.manager().reset_handover(session::HandoverSession::none);
    expect_error(mint(), c.error);
    EXPECT_EQ(stored_grant(), c.grant_after);
    EXPECT_EQ(handover_value(), c.handover);
  }
  // One delivery for each case: a refusal is not tried again within the same call.
  EXPECT_EQ(deliveries().size(), cases.size());
}

TEST_F(DaemonDelivery, operations_are_free_while_the_daemon_holds_its_reply_and_a_silent_daemon_did_not_answer) {
  start_daemon(licence(), 200, licence(), true);
  home.install(password_session());
  auto minting_task = start_mint();
  // The record shows that the request has reached the daemon, which holds its reply, so the checks
  // below run in the middle of a delivery.
  wait_for_deliveries(1);
  // The operations lock must not be held across the call to the daemon, or a slow daemon would
  // block the other operations of the session. Taking the lock on the next line shows that it can
  // be had.
  EXPECT_FALSE(home.manager().operations().held());
  { const auto held = run(home.manager().operations().lock()); }
  // Stopping the daemon ends the wait without a reply. That counts as no answer and not as a
  // refusal, so the grant is kept.
  stop_daemon();
  expect_error(minting_task.get(), {"internal", "the daemon session adoption did not answer", 0});
  EXPECT_EQ(stored_grant(), std::string(kDaemonRefresh)) << "the grant waits for a later delivery";
}

// The mint's reply held while `change` alters the session (none: signs it out).
void DaemonDelivery::mint_held_while(const std::function<void(cloud::SessionFile&)>& change, const Expected& expected) {
  start_daemon(licence(), 200, licence());
  home.install(minting());
  const std::string before = home.bytes();
  script_mint(fixture::kSessionWorkspaceId, ScriptedReply::Kind::Hold);
  // Counted before the mint starts, because the wait below goes by the total number of requests.
  const std::size_t requests = home.server.requests().size();
  auto minting_task = start_mint();
  ASSERT_TRUE(home.server.wait_for_requests(requests + 1));
  {
    // The change is made in memory only, so the bytes of session.bin can still be compared
    // afterwards. The inner block gives the lock back before the reply is released; the mint needs
    // the state to check the session again.
    auto state = home.manager().lock_state();
    if (change) {
      change(*state->session);
    } else {
      state->session.reset();
    }
  }
  home.server.release();
  expect_error(minting_task.get(), expected);
  EXPECT_EQ(mints().size(), 1U);
  EXPECT_EQ(home.bytes(), before) << "nothing stored";
  const auto state = home.manager().lock_state();
  // The session in memory must not have received the minted grant, whether the session is gone or
  // has moved.
  EXPECT_FALSE(state->session && state->session->daemon_refresh);
  EXPECT_TRUE(deliveries().empty());
}

TEST_F(DaemonDelivery, the_shell_session_signed_out_while_the_mint_is_held) {
  // The null pointer makes an empty std::function, which tests false and so takes the branch that
  // removes the session.
  mint_held_while(nullptr, {"auth.signed_out", "the shell session changed during daemon adoption", 401});
}

TEST_F(DaemonDelivery, the_shell_session_moved_while_the_mint_is_held) {
  // The mint began in the fixture workspace and its token still names it, but the session has
  // moved on by the time the reply comes. The check after the reply has to catch this, as the one
  // before the request passed.
  mint_held_while([](cloud::SessionFile& file) { file.workspace->id = std::string(kOtherWorkspace); },
                  {"workspace.reconciliation_required", "the shell workspace changed during daemon adoption", 0});
}

TEST_F(DaemonDelivery, the_recovery_pair) {
  start_daemon(licence(), 200, licence());
  // No session is installed yet. The delivery check reports the missing workspace as an error,
  // while the token step succeeds because there is nothing to renew, and neither of them calls the
  // service.
  const auto checked = run(delivery_guard::delivery_check(app, home.manager()));
  expect_error(checked, {"internal", "the refreshed shell session has no workspace", 0});
  const auto signed_out_step = run(delivery_guard::token_step(home.manager()));
  EXPECT_TRUE(signed_out_step);
  EXPECT_TRUE(home.server.requests().empty());

  home.install(password_session());
  const auto delivered = run(delivery_guard::delivery_check_and_token_step(app, home.manager()));
  ASSERT_TRUE(delivered) << delivered.error().text();
  // The grant waiting in password_session makes the combined step deliver without minting.
  EXPECT_EQ(*delivered, (DeliveryOutcome{connection().epoch, true, false}));

  // Stands in for the workspace reconciler and always fails, with a code the test can recognise.
  ASSERT_TRUE(home.manager().set_workspace_reconciler([](std::string) -> boost::asio::awaitable<
                                                          vorn::Result<void, cloud::CloudError>> {
    co_return vorn::fail(cloud::CloudError{"workspace.daemon_session_missing", "no daemon session", 409, {}});
  }));
  cloud::SessionFile rebinding = password_session();
  // A pending rebind makes the token step call the reconciler, whose error must come back with its
  // code intact.
  rebinding.workspace_rebind_pending = true;
  home.install(rebinding);
  const auto stepped = run(delivery_guard::token_step(home.manager()));
  ASSERT_FALSE(stepped);
  EXPECT_EQ(stepped.error().code, "workspace.daemon_session_missing");

  stop_daemon();
  // The delivery check goes by the supervisor's stored status, so the stopped state is put there
  // before the call; the error then speaks of the daemon and not of a failed request.
  store(status_of(daemon::DaemonState::stopped, base_url));
  expect_error(run(delivery_guard::delivery_check(app, home.manager())), {"internal", "daemon is not running", 0});
}

}  // namespace
