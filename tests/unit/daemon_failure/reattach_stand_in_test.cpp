// The watcher and the daemon start over the real connector: the runtime-host
// stand-in, set up and served by the test on a home of its own, adopted (and by a
// start, without a spawn), then restarted on that home; daemon_restart stops none of
// it and re-attaches.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "capture_log.hpp"
#include "daemon/adopted_runtime.hpp"
#include "daemon/start.hpp"
#include "daemon/stop.hpp"
#include "daemon_homes.hpp"
#include "manual_clock.hpp"
#include "runtime_host.hpp"
#include "scoped_env.hpp"
#include "session_double.hpp"
#include "supervision_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorn::desktop::daemon;
using std::chrono::seconds;

// The stand-in's homes and environment, made before the supervisor that serves them.
struct StandInHomes {
  DaemonHomes homes{"reattach"};
  ScopedEnv home_env{"HOME", homes.temp.path().c_str()};
  ScopedEnv data_env{"XDG_DATA_HOME", homes.data.c_str()};
  // The same release key is handed to the payload fixture, so the programs and the environment
  // they run in agree on it.
  ScopedEnv key{"VORN_TEST_RUNTIME_RELEASE_KEY", daemon_release_key().public_key().c_str()};
  // The sanitized client re-checks slowly on a loaded machine.
  ScopedEnv window{"VORN_TEST_REQUEST_WINDOW_MS", "60000"};
  ScopedEnv peer_window{"VORN_TEST_PEER_WINDOW_MS", "60000"};
  fs::path runtime_home = homes.temp.path() / "home";
};

// The order of the bases matters: they are constructed from left to right, so the homes and the
// environment exist before SupervisionFixture is given runtime_home. They are destroyed in
// reverse, after the supervisor.
class ReattachStandIn : public ::testing::Test, public ManualTime, public StandInHomes, public SupervisionFixture {
 protected:
  ReattachStandIn() : SupervisionFixture(runtime_home, std::make_shared<RuntimeConnector>()) {
    // Puts the counting session in place of a real one, so the tests can wait for a refresh and
    // count how many ran.
    objects.manage<SessionRefreshTask>(session);
  }

  static void SetUpTestSuite() {
    // Built once and shared by the tests of the suite. Its version is the one running_at expects
    // in a status.
    payload_ = std::make_unique<PayloadFixture>(daemon_release_key(), runtime_host_programs(), "0.3.21");
  }
  static void TearDownTestSuite() { payload_.reset(); }

  std::unique_ptr<ChildProcess> start(std::vector<std::string> args) {
    args.insert(args.begin(), runtime_host_script());
    return homes.start(*payload_, args, runtime_host_env());
  }

  bool set_up() {
    auto child = start({"--runtime-setup", "--lifecycle", "desktop", "--home", runtime_home.string()});
    const auto line = child->wait_for("").value_or("(no output)");
    // The value is a raw wait status, so a normal exit has to be established before the exit code
    // is read.
    const auto status = child->wait_exit();
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << line;
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  }

  // The daemon run on any free port, once it listens; its base URL.
  std::string serve() {
    // Port 0 lets the kernel choose, so the number is known only from the daemon's own output.
    daemon = start({"--home", runtime_home.string(), "--port", "0", "--host", "127.0.0.1", "--quiet"});
    const auto prepared = daemon->wait_for("").value_or("(no output)");
    const auto listening = daemon->wait_for("listening ");
    EXPECT_TRUE(listening) << prepared;
    return listening ? "http://127.0.0.1:" + listening->substr(10) : std::string();
  }

  // Takes the pid from the daemon started last, so a status for an earlier one has to be built
  // before serve replaces it.
  DaemonStatus running_at(const std::string& base_url) {
    DaemonStatus status = status_of(DaemonState::running, base_url);
    status.version = "0.3.21";
    status.pid = static_cast<std::uint32_t>(daemon->pid());
    return status;
  }

  static inline std::unique_ptr<PayloadFixture> payload_;
  std::shared_ptr<CountingSession> session = std::make_shared<CountingSession>();
  std::unique_ptr<ChildProcess> daemon;
};

TEST_F(ReattachStandIn, a_daemon_restarted_on_its_home_turns_starting_then_running_under_its_new_pid) {
  ASSERT_TRUE(set_up());
  const std::string first_url = serve();
  const DaemonStatus first = running_at(first_url);
  store(status_of(DaemonState::stopped));
  spawn(Supervisor::watch(app()));
  // Time is moved by hand: this lets the watcher's two-second sleep pass without waiting for it.
  pass_sleep(seconds(2));
  // The session refresh follows the adoption, so waiting for it makes sure that the first event
  // has been published.
  ASSERT_TRUE(session->wait_runs(1));
  ASSERT_EQ(events(1), (std::vector<std::string>{first.serialize()}));

  const CapturedLog log;
  const std::uint64_t before = epoch();
  daemon->signal(SIGTERM);
  // The old daemon must be gone before another is served on the same home.
  ASSERT_TRUE(daemon->wait_exit());
  const std::string second_url = serve();
  pass_sleep(seconds(2));
  ASSERT_TRUE(session->wait_runs(2));

  // While starting, the status still shows the first URL; the second URL and the new pid come only
  // with running.
  EXPECT_EQ(events(), (std::vector<std::string>{first.serialize(), status_of(DaemonState::starting, first_url).serialize(),
                                                running_at(second_url).serialize()}));
  EXPECT_EQ(epoch(), before + 3);
  bool reattached = false;
  for (const auto& line : log.lines()) reattached = reattached || line.ends_with("reattached to the background service");
  EXPECT_TRUE(reattached);
}

TEST_F(ReattachStandIn, a_start_adopts_the_daemon_already_running_for_the_home_and_spawns_nothing) {
  ASSERT_TRUE(set_up());
  const std::string base_url = serve();
  auto ended = spawn(start_daemon_then_sync(app()));
  // A real time limit, so a start that hangs fails the test instead of stopping the suite.
  ASSERT_EQ(ended.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  EXPECT_EQ(events(), (std::vector<std::string>{running_at(base_url).serialize()}));
  EXPECT_EQ(session->runs(), 1);
  const auto state = supervisor->lock_state();
  // No child and a generation still at zero show that nothing was spawned; the running daemon was
  // adopted instead.
  EXPECT_FALSE(state->child);
  EXPECT_EQ(state->spawn_generation, 0U);
  EXPECT_TRUE(state->adopted);
}

TEST_F(ReattachStandIn, a_restart_with_only_an_adopted_daemon_stops_nothing_and_re_attaches_to_it) {
  ASSERT_TRUE(set_up());
  const std::string base_url = serve();
  auto started = spawn(start_daemon_then_sync(app()));
  ASSERT_EQ(started.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  // Opened after the first start, so the lines checked below belong to the restart.
  const CapturedLog log;

  auto result = std::make_shared<DaemonStatus>();
  // The lambda captures nothing and takes its values as parameters, which are copied into the
  // coroutine's frame. Captures would live in the lambda object, which is gone at the end of this
  // statement while the coroutine may still be running.
  auto restarted = spawn([](SupervisionApp a, std::shared_ptr<DaemonStatus> out) -> boost::asio::awaitable<void> {
    *out = co_await daemon_restart(a);
  }(app(), result));
  // Lets the restart's pause of 300 ms pass on the manual clock; without this the coroutine would
  // not get beyond it.
  pass_sleep(std::chrono::milliseconds(300));
  ASSERT_EQ(restarted.wait_for(std::chrono::minutes(1)), std::future_status::ready);

  // The status has the same URL and pid as before, so the restart came back to the same process.
  EXPECT_EQ(*result, running_at(base_url));
  EXPECT_TRUE(daemon->running());
  // One refresh from the first start and one from the restart.
  EXPECT_EQ(session->runs(), 2);
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("stopping the supervised vornd"), std::string::npos) << line;
  const auto state = supervisor->lock_state();
  EXPECT_FALSE(state->child);
  EXPECT_EQ(state->spawn_generation, 0U);
  EXPECT_TRUE(state->adopted);
}

}  // namespace
