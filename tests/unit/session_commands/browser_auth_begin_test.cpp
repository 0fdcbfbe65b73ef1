// The two starters of a sign-in attempt, browser_auth_begin through the real
// dispatcher and the start-up resume, and the owed sign-outs' wait before both,
// over the account-command frame's world: the sign-in task's start is observed, not
// run, so each row names the arguments it was started with.

#include <gmock/gmock.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "account_command_fixture.hpp"
#include "daemon/session_sync.hpp"
#include "device/secret_store.hpp"
#include "lib/commands_signin.hpp"
#include "signin/signin_file.hpp"
#include "signin/signin_state.hpp"
#include "signin/start.hpp"
#include "signin/task.hpp"

namespace {

using namespace vorn::desktop;
using std::chrono::milliseconds;

// The arguments of one observed task start. Defaulted equality lets a row compare whole starts, so
// an unexpected flag fails as surely as a wrong attempt number.
struct Started {
  std::uint64_t attempt = 0;
  bool fresh = false;
  bool handover_only = false;
  friend bool operator==(const Started&, const Started&) = default;
};

// A session step that only counts its runs and notes the supervision time of each.
class CountingStep final : public daemon::SessionRefreshTask {
 public:
  boost::asio::awaitable<void> run() override {
    // run() may execute on another thread than the one calling at(), as in the wait_ready row. The
    // body never suspends, so the lock is not held across a co_await.
    const std::scoped_lock lock(mutex_);
    // Read from the supervision clock, not the system's, so that the notes can be set against the
    // test clock's own time.
    at_.push_back(std::chrono::duration_cast<milliseconds>(daemon::supervision_clock()->now().time_since_epoch()));
    co_return;
  }
  [[nodiscard]] std::vector<milliseconds> at() {
    const std::scoped_lock lock(mutex_);
    return at_;
  }

 private:
  std::mutex mutex_;
  std::vector<milliseconds> at_;
};

// Both starters end in the same spawn hook, which the fixture replaces with an observer. A row
// arranges the session, signin.bin and the Signin state, calls a starter, then checks the recorded
// arguments, the published status and the file.
class BrowserAuthBegin : public AccountCommandFixture {
 protected:
  BrowserAuthBegin() : signin(setup_signin(app)) {
    register_signin_commands(bodies, services);
    // The hook is global and the lambda keeps `this`, so it must not outlive the fixture. It
    // records under the mutex because the start may come from another thread.
    signin::set_spawn_observer_for_tests([this](signin::SigninTaskArgs args) {
      const std::scoped_lock lock(mutex_);
      started_.push_back({args.attempt, args.fresh, args.handover_only});
    });
  }
  // A destructor's body runs before the members are destroyed, so the hook is gone while mutex_
  // and started_ still exist.
  ~BrowserAuthBegin() override { signin::set_spawn_observer_for_tests(nullptr); }

  [[nodiscard]] std::vector<Started> started() {
    const std::scoped_lock lock(mutex_);
    return started_;
  }
  // The "attempt_id" member of a status answer, "null" when absent.
  [[nodiscard]] static std::string attempt_id_of(const std::string& json) {
    const auto at = json.find(R"("attempt_id":)");
    // The key with its quotes and colon is 13 characters long, and the value runs to the next
    // brace, so the member has to be the last one. In {"attempt_id":null} the key is at 1 and the
    // brace at 18, giving 18 - 1 - 13 = 4 characters, "null". A string value keeps its quotes.
    return at == std::string::npos ? "?" : json.substr(at + 13, json.find('}', at) - at - 13);
  }
  // A state whose attempt `attempt` ran and is left with `status`, still running or not.
  std::uint64_t leave_attempt(signin::SigninStatusKind status, bool running) {
    const std::uint64_t attempt = signin->begin_attempt();
    // Starts from the status begin_attempt left, so the attempt id given there survives and only
    // the kind is replaced.
    signin::SigninStatus stored = signin->status();
    stored.status = status;
    signin->set_status(attempt, stored);
    // Finishing clears the running mark but leaves the stored status, which is how a row gets a
    // Failed or SignedIn attempt that no longer runs.
    if (!running) signin->finish_attempt(attempt);
    return attempt;
  }
  [[nodiscard]] std::size_t lines_with(std::string_view text) const {
    std::size_t n = 0;
    // Counts matching lines, not matches: a line holding the text twice adds one.
    for (const std::string& line : log.lines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  // A pending hand-over record in the loaded session and session.bin.
  void hold_pending_handover() {
    cloud::SessionFile file = minting();
    file.handover = cloud::Handover{vorn::SecretText("7d2f64b0-5c1e-4f7a-9a53-2b8e6c1d0f94"), std::nullopt};
    home.install(file);
  }
  void write_empty_signin_file() {
    // The file exists but has no content, so it holds no attempt that could be continued. Its
    // presence is enough for the rows about stale files.
    ASSERT_TRUE(device::write_secret_store_file(home.manager().parts().secret_store, signin::kSigninFileName, {}));
  }
  void write_valid_signin_file() {
    signin::SigninFile file;
    file.request_id = vorn::SecretText("0f9a5c2e-3b7d-4e1a-8c6f-1d2e3f4a5b6c");
    file.redemption_id = vorn::SecretText("5e4d3c2b-1a09-4f8e-9d7c-6b5a4f3e2d1c");
    file.install_id = vorn::SecretText("a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d");
    file.started_ms = 1000;
    // The deadline is 901000, fifteen minutes after the start at 1000.
    file.deadline_ms = 1000 + 900000;
    ASSERT_FALSE(signin::write_signin_file(home.manager().parts().secret_store, file));
    // The result has two layers: the outer one says that the read worked, the inner one that a
    // file was there. Both must hold, or a resume row would be testing an absent file.
    ASSERT_TRUE(signin::read_signin_file(home.store()).has_value() && signin::read_signin_file(home.store())->has_value());
  }
  void resume() { run(signin::resume_signin_at_start(app)); }
  [[nodiscard]] std::filesystem::path signin_file() const { return home.store() / signin::kSigninFileName; }

  // The object the registered commands work on too, so a state set here directly is what the next
  // command finds.
  std::shared_ptr<signin::Signin> signin;

 private:
  std::mutex mutex_;
  std::vector<Started> started_;
};

// ensure_current still accepts the old number, which shows that the command began no attempt of
// its own, and no task start was recorded either.
TEST_F(BrowserAuthBegin, a_running_attempt_awaiting_the_browser_is_only_reported) {
  const std::uint64_t attempt = leave_attempt(signin::SigninStatusKind::AwaitingBrowser, true);
  const std::string before = signin::serialize_signin_status(signin->status());
  const CommandAnswer answer = invoke("browser_auth_begin");
  EXPECT_TRUE(answer.ok) << answer;
  EXPECT_EQ(answer.json, before);
  EXPECT_NE(attempt_id_of(answer.json), "null");
  EXPECT_TRUE(signin->ensure_current(attempt)) << "the attempt counter is unchanged";
  EXPECT_TRUE(started().empty());
}

TEST_F(BrowserAuthBegin, after_a_failed_attempt_a_new_one_starts_fresh_and_a_stale_signin_file_goes) {
  const std::uint64_t attempt = leave_attempt(signin::SigninStatusKind::Failed, false);
  const std::string old_id = attempt_id_of(signin::serialize_signin_status(signin->status()));
  write_empty_signin_file();  // still an attempt the loaded session overtook
  const CommandAnswer answer = invoke("browser_auth_begin");
  EXPECT_TRUE(answer.ok) << answer;
  EXPECT_NE(answer.json.find(R"("status":"finishing")"), std::string::npos) << answer;
  EXPECT_NE(attempt_id_of(answer.json), old_id);
  EXPECT_NE(attempt_id_of(answer.json), "null");
  EXPECT_EQ(answer.json, signin::serialize_signin_status(signin->status()));
  EXPECT_TRUE(signin->is_running());
  // The counter moves by one: the failed attempt was 1, so the new one is 2. `fresh` is true
  // because the session holds no hand-over that would still need the sign-in's stored data.
  EXPECT_THAT(started(), ::testing::ElementsAre(Started{attempt + 1, true, false}));
  EXPECT_FALSE(std::filesystem::exists(signin_file())) << "a loaded session overtook it";
  EXPECT_EQ(lines_with("vorn_desktop_lib::signin: step=start result=stale_signin_file_removed"), 1U);
}

// Differs from the row before in the pending hand-over alone as far as the session goes, and that
// turns `fresh` to false.
TEST_F(BrowserAuthBegin, a_pending_hand_over_starts_an_attempt_that_reads_signin_file) {
  hold_pending_handover();
  const std::uint64_t attempt = leave_attempt(signin::SigninStatusKind::Failed, false);
  const CommandAnswer answer = invoke("browser_auth_begin");
  EXPECT_TRUE(answer.ok) << answer;
  EXPECT_NE(answer.json.find(R"("status":"finishing")"), std::string::npos) << answer;
  EXPECT_THAT(started(), ::testing::ElementsAre(Started{attempt + 1, false, false}));
  EXPECT_EQ(lines_with("stale_signin_file_removed"), 0U) << "there was no signin.bin";
}

TEST_F(BrowserAuthBegin, wait_ready_steps_four_times_a_second_apart_while_a_daemon_sign_out_stays_owed) {
  const auto step = std::make_shared<CountingStep>();
  app.manage<daemon::SessionRefreshTask>(step);
  // The counting step never clears this flag, so the debt outlasts each step and wait_ready has to
  // stop at its own limit.
  home.manager().lock_state()->daemon_logout_owed = true;
  const auto begin = std::chrono::duration_cast<milliseconds>(clock->now().time_since_epoch());
  // wait_ready sleeps on the test clock, so it runs on another thread while this one moves the
  // time forward.
  auto done = std::async(std::launch::async, [&] { run(home.manager().wait_ready(app.objects())); });
  while (done.wait_for(milliseconds(0)) != std::future_status::ready) {
    // Time advances only once a full one-second sleep is pending. Advancing earlier could pass the
    // moment before the sleeper is registered and shift the recorded offsets.
    if (clock->pending_sleep(std::chrono::seconds(1)) == milliseconds(1000)) clock->advance(milliseconds(1000));
  }
  done.get();
  std::vector<milliseconds> offsets;
  // The clock's starting value is arbitrary, so each note is taken relative to `begin`: the first
  // step runs at 0 without waiting, the fourth at 3000.
  for (const milliseconds at : step->at()) offsets.push_back(at - begin);
  EXPECT_THAT(offsets, ::testing::ElementsAre(milliseconds(0), milliseconds(1000), milliseconds(2000),
                                              milliseconds(3000)));
}

// The counterpart to the row above: the same step is managed but the debt flag is left unset, so
// wait_ready returns with no help from the clock.
TEST_F(BrowserAuthBegin, wait_ready_with_nothing_owed_runs_no_step) {
  const auto step = std::make_shared<CountingStep>();
  app.manage<daemon::SessionRefreshTask>(step);
  run(home.manager().wait_ready(app.objects()));
  EXPECT_TRUE(step->at().empty());
}

TEST_F(BrowserAuthBegin, resume_with_nothing_to_do_ends_at_once) {
  const auto step = std::make_shared<CountingStep>();
  app.manage<daemon::SessionRefreshTask>(step);
  // With no session there is no hand-over to finish, and no signin.bin was written, so neither
  // reason for resuming exists.
  sign_out_session();
  home.manager().lock_state()->daemon_logout_owed = true;  // a wait would step
  const std::string before = signin::serialize_signin_status(signin->status());
  resume();
  EXPECT_TRUE(step->at().empty());
  EXPECT_TRUE(started().empty());
  EXPECT_EQ(signin::serialize_signin_status(signin->status()), before);
}

// The empty file is removed, yet `fresh` stays false: the pending hand-over decides that argument,
// not whether a file was found. The attempt is number 1 because none was begun before.
TEST_F(BrowserAuthBegin, resume_with_a_pending_hand_over_removes_a_stale_signin_file_and_starts_an_attempt) {
  hold_pending_handover();
  write_empty_signin_file();
  resume();
  EXPECT_FALSE(std::filesystem::exists(signin_file()));
  EXPECT_EQ(lines_with("vorn_desktop_lib::signin: step=start result=stale_signin_file_removed"), 1U);
  const std::string status = signin::serialize_signin_status(signin->status());
  EXPECT_NE(status.find(R"("status":"finishing")"), std::string::npos) << status;
  EXPECT_NE(attempt_id_of(status), "null");
  EXPECT_THAT(started(), ::testing::ElementsAre(Started{1, false, false}));
}

// No loaded session has overtaken the file here, so it must survive the start; the task is started
// with `fresh` false and continues from it.
TEST_F(BrowserAuthBegin, resume_signed_out_with_a_valid_signin_file_continues_it) {
  sign_out_session();
  write_valid_signin_file();
  resume();
  EXPECT_TRUE(std::filesystem::exists(signin_file())) << "the task reads it";
  EXPECT_EQ(lines_with("stale_signin_file_removed"), 0U);
  EXPECT_NE(signin::serialize_signin_status(signin->status()).find(R"("status":"finishing")"), std::string::npos);
  EXPECT_THAT(started(), ::testing::ElementsAre(Started{1, false, false}));
}

// The counter behind the task's number and the reported attempt id are separate: the task gets
// attempt + 1 while the published status stays identical, so someone watching the finished sign-in
// sees no change.
TEST_F(BrowserAuthBegin, resume_after_a_signed_in_attempt_only_hands_over_keeping_its_attempt_id) {
  hold_pending_handover();
  const std::uint64_t attempt = leave_attempt(signin::SigninStatusKind::SignedIn, false);
  const std::string before = signin::serialize_signin_status(signin->status());
  resume();
  EXPECT_EQ(signin::serialize_signin_status(signin->status()), before) << "status and attempt id kept";
  EXPECT_TRUE(signin->is_running());
  EXPECT_THAT(started(), ::testing::ElementsAre(Started{attempt + 1, false, true}));
}

TEST_F(BrowserAuthBegin, resume_while_an_attempt_runs_does_nothing) {
  // A pending hand-over alone would start a task, as an earlier row shows. Here the running
  // attempt is what holds the resume back.
  hold_pending_handover();
  const std::uint64_t attempt = leave_attempt(signin::SigninStatusKind::AwaitingBrowser, true);
  resume();
  EXPECT_TRUE(signin->ensure_current(attempt));
  EXPECT_TRUE(started().empty());
}

}  // namespace
