// The daemon's side of a sign-out against the daemon test program as the tracked
// child, its session status, sync lock and sign-out scripted per case (a held
// sign-out lets the test change the status or the connection meanwhile): the
// requests it recorded, daemon-logout-owed.bin, the settled epoch, the logout
// baseline and the result. The command-line logout's finish over a framework core
// without windows, against the account-service stand-in.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "delivery_guard/sign_out.hpp"
#include "device/secret_store.hpp"
#include "framework/app.hpp"
#include "framework/core.hpp"
#include "guard_fixture.hpp"
#include "session/markers.hpp"
#include "session/sign_out.hpp"
#include "session/signout_debts.hpp"

namespace {

using namespace vorn::desktop;
using vorn::test::ScriptedReply;

// These lines are compared whole with captured log lines, level and target included, so a change
// of wording in the log has to be made here too.
constexpr std::string_view kNoteLine =
    "INFO  vorn_desktop_lib::session: the service was signed out from the command line; signing the app out (the "
    "service is left as it is)";
constexpr std::string_view kNotMadeLine =
    "INFO  vorn_desktop_lib: the owed daemon sign-out is not made now (command-line logout, or the service cannot be "
    "read)";
constexpr std::string_view kNothingLine = "INFO  vorn_desktop_lib: daemon holds no session; nothing to revoke";
constexpr std::string_view kClearedLine = "INFO  vorn_desktop_lib: daemon sync key locked and session cleared";

// Runs sign_out_daemon against the scripted daemon and looks at what it leaves behind.
// record_lines() and the log size mark where a case begins, and calls_since() and count_lines()
// then look only at what came after these marks, since one daemon and one log serve a whole test.
class OwedDaemonSignOut : public GuardFixture {
 protected:
  session::SessionManager& manager() { return home.manager(); }

  // Every request recorded from line `from` of the record file on, as
  // "METHOD path body".
  [[nodiscard]] std::vector<std::string> calls_since(std::size_t from) const {
    // Line numbers count the lines that do not parse as well, so that `from` means the same here
    // as in record_lines().
    std::vector<std::string> calls;
    const std::string text = std::filesystem::exists(record_file) ? read_text(record_file) : std::string();
    std::size_t at = 0;
    for (std::size_t line_no = 0; at < text.size(); ++line_no) {
      const std::size_t end = text.find('\n', at);
      // Without a final line feed `end` is npos; the length then wraps to a huge number and substr
      // cuts it to the rest of the text.
      const auto line = vorn::json::parse_json_value(text.substr(at, end - at));
      at = end == std::string::npos ? text.size() : end + 1;
      const auto* path = line ? line->find("path") : nullptr;
      if (line_no < from || !path || !path->as_text()) continue;
      std::string call = *line->find("method")->as_text() + " " + *path->as_text();
      // The body is added only when there is one, so a GET reads "GET /v1/licence" and the lock
      // "POST /v1/sync/keys/lock {}".
      if (const std::string body = *line->find("body")->as_text(); !body.empty()) call += " " + body;
      calls.push_back(std::move(call));
    }
    return calls;
  }
  [[nodiscard]] std::size_t record_lines() const {
    if (!std::filesystem::exists(record_file)) return 0;
    const std::string text = read_text(record_file);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  [[nodiscard]] std::size_t count_lines(std::size_t from, std::string_view wanted) const {
    const auto lines = log.lines();
    std::size_t count = 0;
    for (std::size_t i = from; i < lines.size(); ++i) count += lines[i] == wanted ? 1 : 0;
    return count;
  }
  // The text of the logout marker. A failed read and a read that finds nothing both give nullopt,
  // so a test that expects no marker cannot tell them apart.
  [[nodiscard]] std::optional<std::string> marker() const {
    const auto read = vorn::desktop::device::read_secret_store_file(home.store(), session::kDaemonLogoutMarkerFileName,
                                                                     false);
    if (!read || !*read) return std::nullopt;
    return std::string((*read)->view());
  }
  // A daemon sign-out owed, as a local sign-out leaves it.
  void owe(bool owed) {
    {
      // The inner block gives the state lock back before the marker is written, because that step
      // is handed the same manager.
      auto state = manager().lock_state();
      state->daemon_logout_owed = owed;
      // Clears the epoch an earlier case or round settled; otherwise a sign-out that settles
      // nothing would still seem to have set one.
      state->daemon_signed_out_epoch.reset();
    }
    if (owed) {
      // The flag in memory and the marker file are set together, and removed together in the other
      // branch, so each case starts with the two in agreement.
      session::persist_daemon_logout_marker(manager());
    } else {
      (void)session::remove_daemon_logout_marker(home.store());
    }
  }
  // Runs on a thread of its own, so the test can change the daemon's status or the connection
  // while the sign-out request is held.
  std::future<bool> start_sign_out() {
    return std::async(std::launch::async, [this] { return run(delivery_guard::sign_out_daemon(objects)); });
  }
  // Waits until the daemon has recorded `call` from line `from` on.
  bool wait_for_call(std::size_t from, const std::string& call) const {
    // 6000 rounds of 10 ms wait for about a minute before the call counts as not made.
    for (int i = 0; i < 6000; ++i) {
      for (const std::string& seen : calls_since(from)) {
        if (seen == call) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(OwedDaemonSignOut, each_daemon_answer_settles_or_keeps_the_owed_sign_out) {
  // What the test does while the daemon holds its answer to the sign-out: nothing, change the
  // status it reports from `before` to `after`, or publish a stopped daemon so that the
  // supervisor's connection is no longer the one the sign-out began with.
  enum class During { nothing, switch_status, new_connection };
  struct Case {
    const char* name = "";
    bool owed = true;
    // The logout number stored before the run. A daemon that reports a higher logout_seq has been
    // signed out from the command line since; without a baseline no such conclusion is drawn.
    std::optional<std::uint64_t> baseline = {};
    std::string before = R"({"state":"active","logout_seq":7})";
    std::string after = R"({"state":"signed_out","logout_seq":8})";
    unsigned lock = 200;
    unsigned sign_out = 204;
    During during = During::nothing;
    // What sign_out_daemon returns. It is separate from `settled`: with nothing owed the result is
    // true although no epoch is recorded.
    bool result = true;
    // The sign-out is done for this connection: its epoch is recorded, and the owed flag and the
    // marker are gone.
    bool settled = true;
    std::vector<std::string> calls = {};
    // The known log lines expected exactly once; the known lines not listed must not appear.
    std::vector<std::string_view> lines = {};
    std::optional<std::uint64_t> baseline_after = {};
  };
  const std::string get = "GET /v1/licence";
  const std::string lock = "POST /v1/sync/keys/lock {}";
  const std::string sign_out = "POST /v1/licence/sign-out";
  const std::string lock_500 = "WARN  vorn_desktop_lib: daemon answered 500 to /v1/sync/keys/lock; will retry";
  const std::string sign_out_200 = "WARN  vorn_desktop_lib: daemon answered 200 to /v1/licence/sign-out; will retry";
  // Only a 204 to the sign-out after a good lock settles by itself. With baseline 7 and the status
  // switched to 8 meanwhile, the last GET moves the baseline to 8; with no baseline and no switch
  // it becomes 7. A 200 keeps the debt, unless the GET that follows reports signed_out. A lock
  // answered 500 does not hold back the sign-out request, yet the debt stays. With 7 over a
  // baseline of 5 a single GET is enough, and neither lock nor sign-out is sent.
  const std::vector<Case> cases = {
      {.name = "nothing owed", .owed = false, .settled = false, .calls = {}},
      {.name = "logout_seq 7 over a baseline of 5",
       .baseline = 5,
       .calls = {get},
       .lines = {kNoteLine, kNotMadeLine},
       .baseline_after = 5},
      {.name = "a baseline of 7 and a 204",
       .baseline = 7,
       .during = During::switch_status,
       .calls = {get, get, lock, sign_out, get},
       .lines = {kClearedLine},
       .baseline_after = 8},
      {.name = "no baseline and a 204",
       .calls = {get, get, lock, sign_out, get},
       .lines = {kClearedLine},
       .baseline_after = 7},
      {.name = "the sign-out answered 200",
       .baseline = 7,
       .sign_out = 200,
       .result = false,
       .settled = false,
       .calls = {get, get, lock, sign_out, get},
       .lines = {sign_out_200},
       .baseline_after = 7},
      {.name = "the sign-out answered 200, then the daemon reports signed_out",
       .baseline = 7,
       .after = R"({"state":"signed_out"})",
       .sign_out = 200,
       .during = During::switch_status,
       .calls = {get, get, lock, sign_out, get},
       .lines = {sign_out_200, kNothingLine},
       .baseline_after = 7},
      {.name = "the lock answered 500",
       .baseline = 7,
       .lock = 500,
       .result = false,
       .settled = false,
       .calls = {get, get, lock, sign_out, get, get},
       .lines = {lock_500},
       .baseline_after = 7},
      // Last: the connection it leaves is not the daemon's any more.
      {.name = "a new daemon status while the sign-out is held",
       .baseline = 7,
       .during = During::new_connection,
       .result = false,
       .settled = false,
       .calls = {get, get, lock, sign_out},
       .baseline_after = 7},
  };
  const std::string_view known_lines[] = {kNoteLine, kNotMadeLine, kNothingLine, kClearedLine, lock_500, sign_out_200};
  // The files that steer case i: "case-2" brings in its answers, "case-2-after" its later status,
  // and "case-2-go" lets its held sign-out answer.
  const auto file = [&](std::size_t i, std::string_view what) {
    return temp.path() / ("case-" + std::to_string(i) + std::string(what));
  };
  std::string routes;
  // One daemon is started with the routes of all cases, and each route is tied to its case's own
  // files, so the loop below moves from case to case without a restart.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    routes += route("GET", "/v1/licence", 200, c.after, file(i, "-after")) + ",";
    routes += route("GET", "/v1/licence", 200, c.before, file(i, "")) + ",";
    routes += route("POST", "/v1/sync/keys/lock", c.lock, "", file(i, "")) + ",";
    routes += route("POST", "/v1/licence/sign-out", c.sign_out, "", file(i, ""), file(i, "-go")) + ",";
  }
  // Drops the comma after the last route, which would make the list invalid JSON.
  routes.pop_back();
  start_with({}, routes);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Captured before the run, since its epoch is the one a settled sign-out must record.
    const auto taken = connection();
    owe(c.owed);
    session::write_daemon_logout_baseline(manager().parts().secret_store, c.baseline);
    // Both marks are taken after the setup, so the calls and log lines checked below are those of
    // this sign-out.
    const std::size_t from = record_lines();
    const std::size_t log_from = log.lines().size();
    write_text(file(i, ""), "");
    // With nothing to change meanwhile, the go file is there from the start and the sign-out is
    // answered at once.
    if (c.during == During::nothing) write_text(file(i, "-go"), "");

    auto running = start_sign_out();
    if (c.during != During::nothing) {
      // Once the sign-out request is recorded, the status reads and the lock before it are over
      // and have seen `before`; only the GET that follows sees the change.
      ASSERT_TRUE(wait_for_call(from, sign_out));
      if (c.during == During::switch_status) {
        // The first status is taken away before the second is put in place. The sign-out is still
        // held here, so no status read is due between the two steps.
        std::filesystem::remove(file(i, ""));
        write_text(file(i, "-after"), "");
      } else {
        // Only the published status changes; the daemon process goes on and still answers the held
        // request. The answer must then not be credited to a connection that has been replaced.
        daemon::DaemonStatus stopped;
        stopped.state = daemon::DaemonState::stopped;
        supervisor->publish_status(stopped);
      }
      write_text(file(i, "-go"), "");
    }
    // get() waits for the sign-out to end, so the record, the log and the state are final when the
    // checks below read them.
    EXPECT_EQ(running.get(), c.result);
    EXPECT_EQ(calls_since(from), c.calls);
    for (const std::string_view line : known_lines) {
      const bool listed = std::find(c.lines.begin(), c.lines.end(), line) != c.lines.end();
      EXPECT_EQ(count_lines(log_from, line), listed ? 1U : 0U) << line;
    }
    // The debt remains only where there was one and it was not settled. The flag and the marker
    // file must both say so.
    const bool owed_after = c.owed && !c.settled;
    EXPECT_EQ(manager().lock_state()->daemon_logout_owed, owed_after);
    EXPECT_EQ(marker(), owed_after ? std::optional<std::string>("1") : std::nullopt);
    EXPECT_EQ(manager().lock_state()->daemon_signed_out_epoch,
              c.settled ? std::optional<std::uint64_t>(taken.epoch) : std::nullopt);
    // Where nothing is owed the daemon is not asked, so the row gives no baseline to compare.
    if (c.owed) {
      EXPECT_EQ(session::read_daemon_logout_baseline(home.store()), c.baseline_after);
    }
    // Takes this case's answers out again, so that the next case is served by its own routes.
    std::filesystem::remove(file(i, ""));
    std::filesystem::remove(file(i, "-after"));
  }
}

// Two rounds meet the same logout_seq 7 over a baseline of 5. Each settles after a single GET and
// says that no sign-out is made, but the note about the command line appears in the first round
// only. The reply says signed_out, and still the higher number decides which path is taken.
TEST_F(OwedDaemonSignOut, a_command_line_logout_is_noted_once_per_number) {
  start_with({{200, R"({"state":"signed_out","logout_seq":7})"}});
  answer_with(0);
  session::write_daemon_logout_baseline(manager().parts().secret_store, 5);
  const std::size_t from = record_lines();
  for (int round = 0; round < 2; ++round) {
    owe(true);
    EXPECT_TRUE(run(delivery_guard::sign_out_daemon(objects)));
  }
  EXPECT_EQ(count_lines(0, kNoteLine), 1U);
  EXPECT_EQ(count_lines(0, kNotMadeLine), 2U);
  EXPECT_EQ(calls_since(from), std::vector<std::string>({"GET /v1/licence", "GET /v1/licence"}));
}

// Without a daemon nothing can be confirmed, so the flag, the marker and the empty epoch stay as
// owe() left them and a later attempt can still make the sign-out.
TEST_F(OwedDaemonSignOut, a_stopped_daemon_keeps_the_sign_out_owed) {
  start_with({{200, R"({"state":"active"})"}});
  answer_with(0);
  owe(true);
  stop_daemon();
  EXPECT_FALSE(run(delivery_guard::sign_out_daemon(objects)));
  EXPECT_TRUE(manager().lock_state()->daemon_logout_owed);
  EXPECT_EQ(marker(), "1");
  EXPECT_FALSE(manager().lock_state()->daemon_signed_out_epoch);
}

// The command-line logout's finish over a framework core that hears the session
// events, the manager of a home with the account-service stand-in.
class FinishCliLogout : public ::testing::Test {
 protected:
  FinishCliLogout() {
    // The runtime is put into the core before the manager and the listener are registered through
    // `app`.
    core_->runtime = std::make_unique<vorn::fw::Runtime>(1, 1);
    app.manage<session::SessionManager>(home.shared());
    app.listen("session:changed", [this](std::string_view payload) {
      // The lock lets the event arrive on another thread than the one that reads published().
      const std::scoped_lock lock(mutex_);
      published_.emplace_back(payload);
    });
  }
  // Stops the runtime while the members are still alive, because the listener uses mutex_ and
  // published_.
  ~FinishCliLogout() override { core_->runtime->shutdown(); }

  [[nodiscard]] std::size_t published() {
    const std::scoped_lock lock(mutex_);
    return published_.size();
  }
  // A wait of 0 ms makes this a poll: it tells whether a wake is pending and does not block.
  [[nodiscard]] bool woken() {
    return vorn::test::run_task(home.manager().task_wake().wait_for(std::chrono::milliseconds(0))) ==
           vorn::fw::OnePermitWake::Outcome::woken;
  }
  [[nodiscard]] std::size_t count(std::string_view wanted) const {
    std::size_t n = 0;
    for (const std::string& line : log.lines()) n += line == wanted ? 1 : 0;
    return n;
  }

  session::test::RefreshHome home;
  CapturedLog log;

 private:
  // Declared ahead of `app`, which is built from it; members are initialised in the order of their
  // declaration.
  std::shared_ptr<vorn::fw::detail::Core> core_ = std::make_shared<vorn::fw::detail::Core>();
  std::mutex mutex_;
  std::vector<std::string> published_;

 protected:
  vorn::fw::AppHandle app{core_};
};

// With `true` as the last argument the call leaves the work to the session task: it writes the
// note, sets the owed flag in memory and wakes the task. The session, the marker file, the account
// service and the listeners are left alone.
TEST_F(FinishCliLogout, deferred_it_only_notes_owes_and_wakes) {
  home.install(home.session());
  // Shows that installing the session left no wake pending, so the one found later comes from the
  // call.
  ASSERT_FALSE(woken());
  vorn::test::run_task(delivery_guard::finish_cli_logout_signout(app, home.manager(), 9, true));
  EXPECT_EQ(count(kNoteLine), 1U);
  EXPECT_EQ(log.lines().size(), 1U) << "only the note";
  EXPECT_TRUE(home.manager().cli_logout_signout_owed().load());
  EXPECT_TRUE(woken());
  EXPECT_EQ(published(), 0U);
  EXPECT_TRUE(home.manager().has_session());
  EXPECT_FALSE(session::cli_logout_marker_present(home.store()));
  EXPECT_TRUE(home.server.requests().empty());
}

// With `false` the sign-out is tried within the call. After a 503 the session is kept, and both
// the owed flag and the marker file remain for the next try; one request shows that the call
// itself does not repeat it.
TEST_F(FinishCliLogout, a_failing_sign_out_is_warned_and_the_status_published_once) {
  ASSERT_TRUE(home.server.ready());
  home.install(home.session());
  home.server.script("POST", std::string(session::kNativeLogoutPath), {ScriptedReply::Kind::Answer, 503, {}, ""});
  vorn::test::run_task(delivery_guard::finish_cli_logout_signout(app, home.manager(), 9, false));
  EXPECT_EQ(count(kNoteLine), 1U);
  // The 503 scripted above shows up here as the code auth.native.unavailable.
  EXPECT_EQ(count("WARN  vorn_desktop_lib: cannot sign the app out after the command-line logout "
                  "(auth.native.unavailable); will retry"),
            1U);
  EXPECT_EQ(published(), 1U);
  EXPECT_EQ(home.server.requests().size(), 1U);
  EXPECT_TRUE(home.manager().has_session());
  EXPECT_TRUE(home.manager().cli_logout_signout_owed().load());
  EXPECT_TRUE(session::cli_logout_marker_present(home.store()));
}

}  // namespace
