// Supervisor::stop, the hard kill and daemon_restart over real children of the
// daemon test program started by Supervisor::start, in test time: the graceful
// road and each of its failures, the exit wait, a child replaced or killed while
// the shutdown is under way, a kill that cannot end the child, and the restart
// and folder change that a child that cannot be stopped refuses; and the exit
// path's handler over the real Supervisor.

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>
#include <mutex>
#include <future>

#include <boost/asio/post.hpp>

#include "daemon/stop.hpp"
#include "daemon/token.hpp"
#include "json/writer.hpp"
#include "lib/commands_shell.hpp"
#include "lib/exit_gate.hpp"
#include "lib/supervised_daemon.hpp"
#include "platform/child_process.hpp"
#include "settings/store.hpp"
#include "start_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorn::desktop::daemon;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kInfo = "INFO  vorn_desktop_lib::daemon: ";
const std::string kWarn = "WARN  vorn_desktop_lib::daemon: ";
// The scenario hands this token to the test daemon, and the shutdown request must carry the same
// text in its Authorization header.
const std::string kToken = "0123456789abcdef0123456789abcdef";
const std::string kShutdown = "/v1/daemon/shutdown";
const std::string kStopped = R"({"state":"stopped","managed":false})";

// Whether the child `pid` of this process has exited (reaped or not).
bool exited(std::uint32_t pid) {
  // WNOWAIT leaves the child waitable, so this check never takes the exit status away from the
  // supervisor. With WNOHANG, waitid also succeeds for a running child and leaves si_pid at 0,
  // which is why the struct starts zeroed. An error, such as ECHILD once the child is reaped,
  // counts as exited.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  return info.si_pid != 0;
}

// A scripted answer to POST /v1/daemon/shutdown, with further route members.
std::string shutdown_route(unsigned status, const std::string& body, const std::string& more = "") {
  // The body goes in as a JSON string, not as an object: {"stopping":1} is written with its quotes
  // escaped, which also lets a case send text that is not JSON. Further members land just before
  // the closing brace, so they must begin with a comma.
  return R"(,"routes":[{"method":"POST","path":"/v1/daemon/shutdown","status":)" + std::to_string(status) +
         R"(,"body":)" + vorn::json::to_compact_text(vorn::json::JsonValue(body)) + more + "}]";
}

class DaemonStop : public StartFixture {
 protected:
  // The fault is set through a free function and outlives the test object. Clearing it here also
  // covers a test that an ASSERT ended early, and it happens before the base fixture is torn down.
  ~DaemonStop() override { set_child_kill_fault_for_tests(std::nullopt); }

  // A running child of a plain scenario with these members and the token; its pid.
  std::uint32_t started(const std::string& members = "") {
    scenario(R"(,"token":")" + kToken + "\"" + members);
    const DaemonStatus status = start();
    // An ASSERT cannot be used in a function that returns a value, so a failed start only records
    // an error here. Callers therefore check that the pid is not 0 before they go on.
    EXPECT_EQ(status.state, DaemonState::running) << status.serialize();
    return child_pid();
  }

  // Moves test time until `ended` is ready: a step whenever any sleep is pending,
  // `may_advance` (which may act on what it sees) allows it, no shutdown request is
  // timed (unless `time_the_request`) and no set-up child runs.
  void run(std::future<void>& ended, const std::function<bool()>& may_advance = {}, bool time_the_request = false) {
    // A pending 5000 ms sleep is the shutdown request's time limit. The daemon answers in real
    // time, so moving the clock during that sleep could time out a request that is about to
    // succeed.
    drive(
        ended, {},
        [&] {
          // The callback is called first and on every check, even while a request is pending,
          // because some tests use it to change the child or release the reply at that very
          // moment.
          const bool allowed = !may_advance || may_advance();
          return allowed && (time_the_request || !clock->has_pending(milliseconds(5000)));
        },
        milliseconds(-1));
  }

  // Supervisor::stop, run in test time.
  StopOutcome stop(const std::function<bool()>& may_advance = {}, bool time_the_request = false) {
    // The coroutine shares ownership of the result, so the place it writes to stays valid even if
    // this function is left before the coroutine has ended.
    auto out = std::make_shared<StopOutcome>();
    auto ended = spawn(stop_into(supervisor, app(), out));
    run(ended, may_advance, time_the_request);
    return *out;
  }

  // daemon_restart, run in test time.
  DaemonStatus restart(const std::function<bool()>& may_advance) {
    auto out = std::make_shared<DaemonStatus>();
    auto ended = spawn(restart_into(app(), out));
    run(ended, may_advance);
    return *out;
  }

  // The lines of the record file for requests to `path`.
  [[nodiscard]] std::vector<vorn::json::JsonValue> requests_to(const std::string& path) const {
    // The file is read afresh on each call, so a test can poll it while the daemon is still
    // writing. Lines that do not parse and records without a path, or with another one, are
    // skipped.
    std::vector<vorn::json::JsonValue> found;
    std::istringstream in(read_text(record_file));
    for (std::string line; std::getline(in, line);) {
      auto value = vorn::json::parse_json_value(line);
      const auto* p = value ? value->find("path") : nullptr;
      // The path pointer refers into the parsed value, so the value is moved out only after the
      // comparison.
      if (p && p->as_text() && *p->as_text() == path) found.push_back(std::move(*value));
    }
    return found;
  }

  // The first match counts. A line that was not logged gives the number of lines, which is above
  // every real index.
  [[nodiscard]] std::size_t position(const std::string& line) const {
    const auto& lines = log.lines();
    return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
  }

 private:
  // The arguments are taken by value so that they live in the coroutine's own frame. They stay
  // valid while it is suspended, whatever becomes of the caller's copies.
  static boost::asio::awaitable<void> stop_into(std::shared_ptr<Supervisor> s, SupervisionApp a,
                                                std::shared_ptr<StopOutcome> out) {
    *out = co_await s->stop(a);
  }
  static boost::asio::awaitable<void> restart_into(SupervisionApp a, std::shared_ptr<DaemonStatus> out) {
    *out = co_await daemon_restart(a);
  }
};

// The exit handler over the real Supervisor: the exit task runs on the
// supervision runtime, the test thread stands in for the main thread.
class ExitPath : public DaemonStop {
 protected:
  ExitPath() {
    vorn::desktop::ExitPorts ports;
    ports.daemon = std::make_shared<vorn::desktop::SupervisedDaemon>(app());
    // Posting puts the exit task on the supervision runtime, so on_exit_requested can return hold
    // to the test thread while the stop is still under way.
    ports.spawn = [this](std::function<void()> task) { boost::asio::post(app().tasks, std::move(task)); };
    // The code is stored before the promise is set, so a test that has waited on the future can
    // read exit_codes without a lock. A promise can be set only once, so a second request to exit
    // would throw.
    ports.exit_app = [this](int code) -> vorn::Result<void> {
      exit_codes.push_back(code);
      asked_to_exit.set_value();
      return {};
    };
    // Really ending the process would take the whole test program with it, so the call is recorded
    // as a failure instead.
    ports.end_process = [](int) { ADD_FAILURE() << "the process was ended"; };
    // Messages can come from the exit task and from the thread of the exit event, so the list is
    // guarded by the mutex, and journal() copies it under the same lock.
    ports.log = [this](std::string_view, vorn::desktop::LogLevel, std::string_view message) {
      const std::scoped_lock lock(mutex);
      lines.emplace_back(message);
    };
    handler = vorn::desktop::ExitHandler::create(std::make_shared<vorn::desktop::ExitGate>(), std::move(ports));
  }
  // The handler is the first member declared and would be destroyed last, after the mutex and the
  // lists that its ports reach through this. Dropping it here ends its use of them while they
  // still exist.
  ~ExitPath() override { handler.reset(); }

  // The exit event on a thread of its own, driven in test time only as `may_advance` allows.
  void exit_event(const std::function<bool()>& may_advance) {
    // The launch policy matters: a deferred task would start only when its result is asked for, so
    // the future that run() watches would never become ready.
    auto over = std::async(std::launch::async, [this] { handler->on_exit(); });
    run(over, may_advance);
  }
  [[nodiscard]] std::vector<std::string> journal() {
    const std::scoped_lock lock(mutex);
    return lines;
  }

  std::shared_ptr<vorn::desktop::ExitHandler> handler;
  std::promise<void> asked_to_exit;
  std::vector<int> exit_codes;
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST_F(ExitPath, closing_the_window_logs_the_outcome_the_daemon_gave_then_the_last_line) {
  const std::uint32_t pid = started(R"(,"stopping":3,"shutdown_exit_after_ms":2000)");
  ASSERT_NE(pid, 0U);
  using vorn::desktop::ExitRequestAction;
  ASSERT_EQ(handler->on_exit_requested(std::nullopt), ExitRequestAction::hold);
  auto asked = asked_to_exit.get_future();
  // The daemon takes two real seconds to exit. Test time is held until then, because otherwise the
  // 25 second exit wait could run out and turn the graceful stop into a kill.
  run(asked, [&] { return exited(pid); });
  EXPECT_EQ(exit_codes, std::vector<int>{0});
  // The framework raises the exit request again, then the exit event.
  ASSERT_EQ(handler->on_exit_requested(0), ExitRequestAction::proceed);
  // By now the daemon is stopped, so the exit event must finish without any test time. A second
  // stop attempt would show up as another shutdown request below.
  exit_event([] { return false; });
  EXPECT_EQ(journal(), (std::vector<std::string>{"exit requested; stopping the managed daemon first",
                                                 "daemon stop on exit: Graceful { stopping: 3 }",
                                                 "Vorn desktop exiting"}));
  EXPECT_EQ(requests_to(kShutdown).size(), 1U);
  EXPECT_TRUE(exited(pid));
  EXPECT_EQ(child_pid(), 0U);
}

TEST_F(ExitPath, a_second_request_while_the_daemon_never_answers_cuts_the_stop_short_before_the_last_line) {
  const std::uint32_t pid = started(shutdown_route(202, "{}", R"(,"no_answer":true)"));
  ASSERT_NE(pid, 0U);
  const SupervisionTime before = clock->now();
  using vorn::desktop::ExitRequestAction;
  ASSERT_EQ(handler->on_exit_requested(std::nullopt), ExitRequestAction::hold);
  // The daemon has read the request and will never answer; test time stands still,
  // so the request's 5 s never pass.
  while (requests_to(kShutdown).empty()) std::this_thread::sleep_for(milliseconds(1));
  // The second request does not wait for the stop. It returns proceed at once, and the exit event
  // that follows finds the daemon's end already forced or forces it.
  ASSERT_EQ(handler->on_exit_requested(std::nullopt), ExitRequestAction::proceed);
  exit_event([] { return false; });
  EXPECT_EQ(journal(), (std::vector<std::string>{"exit requested; stopping the managed daemon first",
                                                 "daemon stop on exit: Killed", "Vorn desktop exiting"}));
  EXPECT_TRUE(exit_codes.empty()) << "the exit event ends the process itself";
  EXPECT_TRUE(logged(kWarn + "graceful shutdown request failed (the program is exiting); falling back to a hard kill"));
  EXPECT_TRUE(logged(kInfo + "hard-killed managed vornd (pid " + std::to_string(pid) + ")"));
  EXPECT_TRUE(exited(pid));
  EXPECT_EQ(child_pid(), 0U);
  // An unchanged clock shows that the request was cut off by the exit itself, not by its 5 second
  // limit or the 25 second wait.
  EXPECT_EQ(clock->now(), before) << "no test time passed";
}

TEST_F(DaemonStop, without_a_tracked_child_nothing_is_done_logged_or_published) {
  const std::size_t lines = log.lines().size();
  // No child was started, so stop returns the default outcome, which describe() names NotManaged.
  EXPECT_EQ(stop(), StopOutcome{});
  EXPECT_EQ(describe(StopOutcome{}), "NotManaged");
  EXPECT_EQ(log.lines().size(), lines);
  EXPECT_TRUE(events().empty());
}

TEST_F(DaemonStop, an_accepted_shutdown_and_an_exit_two_seconds_later_is_graceful_with_the_count) {
  const std::uint32_t pid = started(R"(,"stopping":3,"shutdown_exit_after_ms":2000)");
  ASSERT_NE(pid, 0U);
  // The clock waits for the real exit two seconds after the reply. The bound of 25 seconds below
  // counts from the clock's start, so it includes the start of the daemon too.
  const auto outcome = stop([&] { return exited(pid); });
  EXPECT_EQ(outcome, (StopOutcome{StopOutcome::Kind::graceful, 3}));
  EXPECT_EQ(describe(outcome), "Graceful { stopping: 3 }");
  EXPECT_LT(clock->now() - SupervisionTime{}, seconds(25));
  EXPECT_EQ(child_pid(), 0U);

  // "stopped" is published before the daemon is asked.
  const std::string asked = kInfo + "asking vornd (pid " + std::to_string(pid) + ") to shut down gracefully";
  EXPECT_LT(position(kInfo + "stopping the supervised vornd (pid " + std::to_string(pid) + ")"),
            position(kInfo + "daemon status: Stopped"));
  EXPECT_LT(position(kInfo + "daemon status: Stopped"), position(asked));
  EXPECT_LT(position(asked), position(kInfo + "vornd accepted the shutdown, stopping 3 profile(s)"));
  EXPECT_TRUE(logged(kInfo + "vornd (pid " + std::to_string(pid) + ") exited after the graceful shutdown"));
  const auto shown = events();
  ASSERT_GE(shown.size(), 3U);
  // Indexes 0 and 1 are the starting and running events of the start, so index 2 is the first
  // event the stop published.
  EXPECT_EQ(shown[2], kStopped);

  // POST, the token as bearer, no body.
  const auto asked_for = requests_to(kShutdown);
  ASSERT_EQ(asked_for.size(), 1U);
  EXPECT_EQ(*asked_for[0].find("method")->as_text(), "POST");
  EXPECT_EQ(*asked_for[0].find("body")->as_text(), "");
  bool bearer = false;
  // Each recorded header is a list of name and value. Other headers may be present, but one of
  // them has to match both texts exactly.
  for (const auto& header : *asked_for[0].find("headers")->as_list()) {
    const auto& pair = *header.as_list();
    bearer = bearer || (*pair[0].as_text() == "Authorization" && *pair[1].as_text() == "Bearer " + kToken);
  }
  EXPECT_TRUE(bearer);
}

TEST_F(DaemonStop, each_failure_of_the_graceful_road_is_logged_once_and_ends_in_the_hard_kill) {
  // This health route applies only once the file named other exists. The start therefore sees the
  // real pid, and the file written just before the stop makes the daemon claim pid 1, which no
  // longer matches the child.
  const std::string other_pid = R"(,"routes":[{"method":"GET","path":"/v1/health","if_exists":")" +
                                (temp.path() / "other").string() +
                                R"(","body":"{\"ok\":true,\"pid\":1,\"version\":\"0.3.21\"}"}])";
  struct Case {
    std::string what;
    std::string members;
    std::string failure;  // the text in the Warn line; a prefix when it ends in "*"
    bool no_token = false;
    bool time_the_request = false;
  };
  // The text {"stopping":1} has 14 bytes, and 4083 spaces bring it to 4097, one over the limit.
  // Status and count are both valid there, so only the size can fail. The chunked variant sends no
  // length in advance, so the limit has to hold for the bytes as they arrive.
  const std::vector<Case> cases{
      {"200", shutdown_route(200, R"({"stopping":1})"), "unexpected status 200 from /v1/daemon/shutdown"},
      {"negative count", shutdown_route(202, R"({"stopping":-1})"), "/v1/daemon/shutdown body has no `stopping` count"},
      {"missing count", shutdown_route(202, R"({"profiles":1})"), "/v1/daemon/shutdown body has no `stopping` count"},
      {"not JSON", shutdown_route(202, "stopping"), "unreadable /v1/daemon/shutdown body: *"},
      {"4097 bytes", shutdown_route(202, R"({"stopping":1})" + std::string(4083, ' ')),
       "shutdown response exceeds 4096 bytes"},
      {"4097 bytes chunked", shutdown_route(202, R"({"stopping":1})" + std::string(4083, ' '), R"(,"chunked":true)"),
       "shutdown response exceeds 4096 bytes"},
      {"another pid", other_pid, "daemon endpoint is not the live supervised child"},
      {"no token", "", "daemon token missing during shutdown", true},
      {"no answer", shutdown_route(202, "{}", R"(,"no_answer":true)"), "no answer within 5s", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(temp.path() / "other");
    const std::uint32_t pid = started(c.members);
    ASSERT_NE(pid, 0U);
    // The token is removed only after the start has succeeded, so it is the shutdown request that
    // finds it missing.
    if (c.no_token) fs::remove(data_home / kTokenFileName);
    write_text(temp.path() / "other", "");
    // The log grows over all the cases, so the search for warnings begins at the lines this stop
    // adds.
    const std::size_t from = log.lines().size();

    // Only the case without an answer lets test time move during the request, since its 5 second
    // limit has to pass. In the other cases the failure must come from the reply or the checks
    // before it.
    EXPECT_EQ(stop({}, c.time_the_request), StopOutcome{StopOutcome::Kind::killed});
    const std::string prefix = kWarn + "graceful shutdown request failed (";
    const std::string suffix = "); falling back to a hard kill";
    std::vector<std::string> warned;
    for (std::size_t i = from; i < log.lines().size(); ++i) {
      if (log.lines()[i].starts_with(prefix)) warned.push_back(log.lines()[i]);
    }
    ASSERT_EQ(warned.size(), 1U);
    // The text between prefix and suffix is the bare failure. For a trailing star only the part
    // before it is compared, as the parser's own wording follows there.
    const std::string failure = warned[0].substr(prefix.size(), warned[0].size() - prefix.size() - suffix.size());
    EXPECT_TRUE(warned[0].ends_with(suffix)) << warned[0];
    if (c.failure.ends_with('*')) {
      EXPECT_TRUE(failure.starts_with(c.failure.substr(0, c.failure.size() - 1))) << failure;
    } else {
      EXPECT_EQ(failure, c.failure);
    }
    EXPECT_TRUE(logged(kInfo + "hard-killed managed vornd (pid " + std::to_string(pid) + ")"));
    EXPECT_EQ(child_pid(), 0U);
    EXPECT_TRUE(exited(pid) || ::kill(static_cast<pid_t>(pid), 0) != 0);
    EXPECT_EQ(supervisor->status().serialize(), kStopped);
  }
}

TEST_F(DaemonStop, an_accepted_reply_of_4096_bytes_is_read_and_a_daemon_still_running_after_25_seconds_is_killed) {
  // Here 14 bytes and 4082 spaces make exactly 4096, the largest body still read. The daemon
  // accepts but its scenario has no exit, so the stop goes through the whole 25 seconds and ends
  // in the hard kill.
  const std::uint32_t pid = started(shutdown_route(202, R"({"stopping":2})" + std::string(4082, ' ')));
  ASSERT_NE(pid, 0U);
  EXPECT_EQ(stop(), StopOutcome{StopOutcome::Kind::killed});
  EXPECT_TRUE(logged(kInfo + "vornd accepted the shutdown, stopping 2 profile(s)"));
  EXPECT_TRUE(logged(kWarn + "vornd (pid " + std::to_string(pid) + ") still running 25s after the shutdown request; hard kill"));
  EXPECT_GE(clock->now() - SupervisionTime{}, seconds(25));
  EXPECT_EQ(child_pid(), 0U);
}

TEST_F(DaemonStop, a_child_killed_or_replaced_while_the_reply_is_held_back_cancels_the_request) {
  const fs::path release = temp.path() / "release";
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replaced" : "killed");
    fs::remove(release);
    const std::uint32_t pid =
        started(shutdown_route(202, R"({"stopping":1})", R"(,"hold_until":")" + release.string() + "\""));
    ASSERT_NE(pid, 0U);
    // This keeps the original process after the swap. The supervisor then tracks only the
    // substitute, so the test itself has to kill and reap the first daemon at the end.
    std::optional<vorn::platform::ChildProcess> replaced;
    const std::size_t from = log.lines().size();
    // The number of requests is taken before the stop, so a request from the earlier round cannot
    // be mistaken for the one being held.
    const std::size_t asked = requests_to(kShutdown).size();
    const auto outcome = stop([&] {
      // Once the daemon holds the request: the change, then the reply.
      if (requests_to(kShutdown).size() == asked) return false;
      // The release file also marks the change as done, because the callback is called again and
      // again. It is written after the change, so the reply cannot arrive while the old child is
      // still in place.
      if (!fs::exists(release)) {
        if (replace) {
          // A long sleep gives the supervisor a live child with another pid. The request must
          // therefore notice that the child is a different one, not merely that it has died.
          auto other = vorn::platform::ChildProcess::spawn_quiet("/bin/sleep", {"600"});
          EXPECT_TRUE(other);
          auto state = supervisor->lock_state();
          // The old process is moved out before the new one is assigned, all under the state lock,
          // so no other holder of the lock sees a half-made swap.
          replaced.emplace(std::move(state->child->process));
          state->child->process = std::move(*other);
        } else {
          // Under "supervisor state", so the request sees the exit when it next wakes.
          auto state = supervisor->lock_state();
          ::kill(static_cast<pid_t>(pid), SIGKILL);
          while (!exited(pid)) std::this_thread::yield();
        }
        write_text(release, "");
      }
      return true;
    });
    EXPECT_EQ(outcome, StopOutcome{StopOutcome::Kind::killed});
    const auto lines = log.lines();
    // A killed and a replaced child must give the same warning, and only the lines since this stop
    // began are counted.
    EXPECT_EQ(std::count(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end(),
                         kWarn + "graceful shutdown request failed (supervised daemon changed during shutdown; request "
                                 "cancelled); falling back to a hard kill"),
              1);
    EXPECT_EQ(child_pid(), 0U);
    if (replaced) {
      (void)replaced->kill();
      (void)replaced->wait();
    }
  }
}

TEST_F(DaemonStop, a_kill_that_cannot_end_the_child_leaves_it_tracked_and_the_restart_and_folder_change_refuse) {
  // The status 200 makes the graceful request fail, so the stop goes straight to the hard kill,
  // where the fault waits.
  const std::uint32_t pid = started(shutdown_route(200, "{}"));
  ASSERT_NE(pid, 0U);
  set_child_kill_fault_for_tests(EPERM);
  // The outcome names the road taken, not its success: it says killed although the child lives.
  // Callers that need the child gone have to look at whether one is still tracked, as the
  // unchanged pid shows.
  EXPECT_EQ(stop(), StopOutcome{StopOutcome::Kind::killed});
  EXPECT_TRUE(logged(kWarn + "kill vornd (pid " + std::to_string(pid) + "): " +
                     vorn::platform::OsError{EPERM}.message()));
  EXPECT_EQ(child_pid(), pid);

  // daemon_restart: no start, the failed status as the reply.
  const auto answer = std::make_shared<DaemonStatus>(restart({}));
  EXPECT_TRUE(logged(kWarn + "the supervised vornd could not be stopped; restart refused"));
  EXPECT_EQ(answer->serialize(),
            R"({"state":"failed","managed":false,"message":"The background service could not be stopped. Restart your )"
            R"(computer, then try again.","code":"daemon.stop_failed"})");
  EXPECT_EQ(events().back(), answer->serialize());
  EXPECT_EQ(child_pid(), pid);
  // The unchanged generation shows that the refused restart spawned nothing, so there is no second
  // daemon beside the one that would not end.
  EXPECT_EQ(generation(), 1U);

  // change_data_dir through the program's daemon control.
  auto services = std::make_shared<vorn::desktop::ShellServices>();
  services->home = supervisor->supervised_home();
  services->settings = std::shared_ptr<vorn::desktop::settings::SettingsStore>(
      vorn::desktop::settings::SettingsStore::load(temp.path() / "settings.json"));
  services->daemon = std::make_shared<vorn::desktop::SupervisedDaemon>(app());
  auto changed = std::make_shared<std::optional<vorn::desktop::CommandResult>>();
  // The lambda captures nothing and takes its values as parameters. The lambda object is gone
  // after this statement, while the parameters live on in the coroutine's frame.
  auto ended = spawn([](std::shared_ptr<vorn::desktop::ShellServices> s, std::string to,
                        std::shared_ptr<std::optional<vorn::desktop::CommandResult>> out) -> boost::asio::awaitable<void> {
    *out = co_await vorn::desktop::change_data_dir(s, to, false);
  }(services, (temp.path() / "elsewhere").string(), changed));
  run(ended);
  ASSERT_TRUE(changed->has_value());
  const auto encoded = vorn::desktop::encode_answer(**changed);
  EXPECT_FALSE(encoded.ok);
  EXPECT_EQ(encoded.json, R"("the supervised daemon could not be stopped; the data folder was not changed")");
  // The refusal comes before the move: the supervisor still uses the old home, so the running
  // daemon and the recorded folder agree.
  EXPECT_EQ(supervisor->home(), data_home);
}

TEST_F(DaemonStop, a_restart_stops_the_child_and_starts_a_new_one_then_re_syncs_the_session) {
  const std::uint32_t first = started(R"(,"shutdown_exit_after_ms":0)");
  ASSERT_NE(first, 0U);
  // The number of runs is taken after the first start, so the check below counts only the session
  // step of the restart.
  const int runs = session->runs();
  // Time moves once the first child is gone, and never while the next one is not
  // listening yet.
  const DaemonStatus answer = restart([&] { return exited(first) && child_listening_or_gone(); });
  const std::uint32_t second = child_pid();
  ASSERT_NE(second, 0U);
  EXPECT_NE(second, first);
  // The new child has another pid but the same origin, and the generation rises from 1 to 2 for
  // the one new spawn.
  EXPECT_EQ(answer, running_status(base_url, second, true));
  EXPECT_EQ(generation(), 2U);
  EXPECT_EQ(session->runs(), runs + 1);
  EXPECT_TRUE(logged(kInfo + "vornd (pid " + std::to_string(first) + ") exited after the graceful shutdown"));
}

}  // namespace
