// The Supervisor's one road for a new status (trust check, log line, trail, epoch,
// event), its trust check against an adopted daemon, the connections it hands out
// and the shell's view of it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "capture_log.hpp"
#include "lib/supervised_daemon.hpp"
#include "scoped_env.hpp"
#include "supervisor_fixture.hpp"

namespace {

using namespace vorn::desktop::daemon;
using ::testing::Contains;
using ::testing::HasSubstr;

// The port here matches the origin that connection() falls back to without VORND_PORT, so a URL
// from a status and a derived one can be equal in these tests.
constexpr const char* kUrl = "http://127.0.0.1:27100";

class SupervisorTest : public ::testing::Test, public SupervisorFixture {};

TEST_F(SupervisorTest, the_epoch_moves_unless_the_same_daemon_is_still_running) {
  // The adoption has to come first: with nothing adopted and no child, publish_status would store
  // a trust refusal instead of the running status.
  adopt(42, kUrl);
  supervisor->publish_status(running(kUrl, 42));
  const std::uint64_t first = epoch();
  supervisor->publish_status(running(kUrl, 42));
  EXPECT_EQ(epoch(), first) << "the same running status again";
  EXPECT_EQ(emitted().size(), 2u) << "every publication emits";
  EXPECT_EQ(emitted().back().event, "daemon:status");
  EXPECT_EQ(emitted().back().payload, running(kUrl, 42).serialize());

  supervisor->publish_status(stopped());
  supervisor->publish_status(running(kUrl, 42));
  // Each of the two publications moves the epoch by one. The pid and URL are the same as before,
  // so a stop in between is enough to make it a new connection.
  EXPECT_EQ(epoch(), first + 2) << "stopped, then running again";

  // The rows build on each other, and each differs from the status stored before it in one field:
  // the port goes from 27100 to 27101, then the pid from 42 to 43, then managed from false to
  // true. Reordering them would mix several changes into one step.
  const struct {
    const char* what;
    DaemonStatus status;
  } others[] = {
      {"another base URL", running("http://127.0.0.1:27101", 42)},
      {"another pid", running("http://127.0.0.1:27101", 43)},
      {"another managed flag", running("http://127.0.0.1:27101", 43, true)},
  };
  for (const auto& other : others) {
    // The adopted daemon has to match the new pid and URL, or the trust check would replace the
    // status with a refusal and the comparison with other.status would fail.
    supervisor->lock_state()->adopted = std::make_shared<FakeAdopted>(*other.status.pid, *other.status.base_url);
    const std::uint64_t before = epoch();
    const DaemonStatus stored = supervisor->publish_status(other.status);
    EXPECT_EQ(stored, other.status) << other.what;
    EXPECT_EQ(epoch(), before + 1) << other.what;
  }

  // One below the ceiling, the first stop reaches kEpochCeiling and the second leaves it there, so
  // the epoch neither wraps nor passes the ceiling.
  supervisor->lock_state()->credential_epoch = kEpochCeiling - 1;
  supervisor->publish_status(stopped());
  supervisor->publish_status(stopped());
  EXPECT_EQ(epoch(), kEpochCeiling);
}

TEST_F(SupervisorTest, a_refused_running_status_is_logged_stored_and_emitted_as_the_refusal) {
  CapturedLog log;
  supervisor->publish_status(running(kUrl, 42));  // nothing adopted, no child
  // The caller asked for a running status, but the store, the event, the log line and the trail
  // must all carry this refusal, so no reader sees the daemon as running.
  const DaemonStatus refusal = trust_refusal(kUntrustedDaemonMessage);
  EXPECT_EQ(supervisor->status(), refusal);
  ASSERT_EQ(emitted().size(), 1u);
  EXPECT_EQ(emitted()[0].payload, refusal.serialize());
  EXPECT_THAT(log.lines(), Contains("INFO  vorn_desktop_lib::daemon: daemon status: Failed [daemon.untrusted] (" +
                                    std::string(kUntrustedDaemonMessage) + ")"));
  EXPECT_EQ(trail.snapshot().last_code, "daemon.untrusted");
}

TEST_F(SupervisorTest, a_failed_emit_is_logged_and_the_status_kept) {
  CapturedLog log;
  // The fixture's emitter reports this text as its error. The status has to survive it, because
  // the stored state does not depend on the event getting out.
  emit_failure = "invalid event name";
  supervisor->publish_status(stopped());
  EXPECT_EQ(supervisor->status(), stopped());
  EXPECT_THAT(log.lines(), Contains("WARN  vorn_desktop_lib::daemon: emit daemon:status: invalid event name"));
}

TEST_F(SupervisorTest, an_adopted_daemon_is_trusted_only_while_it_is_the_one_adopted) {
  const struct {
    const char* what;
    std::uint32_t pid;
    const char* base_url;
    bool still_same;
    bool trusted;
  } cases[] = {
      {"the adopted daemon", 42, kUrl, true, true},
      {"another pid", 43, kUrl, true, false},
      {"another base URL", 42, "http://127.0.0.1:27101", true, false},
      {"re-verification failed", 42, kUrl, false, false},
  };
  for (const auto& c : cases) {
    // Each case adopts anew, so the still_same answer of one row cannot leak into the next. In the
    // last row pid and URL both match, and the failed re-verification alone causes the refusal.
    adopt(42, kUrl)->still_same = c.still_same;
    const DaemonStatus stored = supervisor->set_status(running(c.base_url, c.pid));
    EXPECT_EQ(stored, c.trusted ? running(c.base_url, c.pid) : trust_refusal(kChangedIdentityMessage)) << c.what;
  }
  supervisor->lock_state()->adopted.reset();
  // A healthy answer with the expected pid gives no trust by itself. With no adoption left the
  // message is the untrusted one, not the changed-identity one used when an adopted daemon fails
  // to match.
  EXPECT_EQ(supervisor->status_from_health(kUrl, Health{true, 42, "0.3.21"}), trust_refusal(kUntrustedDaemonMessage));
}

// Each step removes just the obstacle that the previous step reported, so the sequence of messages
// pins the order of the checks inside connection_snapshot.
TEST_F(SupervisorTest, credentials_fail_in_order) {
  const auto error = [this] {
    auto taken = supervisor->connection_snapshot();
    return taken ? std::string("connection") : taken.error();
  };
  supervisor->lock_state()->credential_epoch = kEpochCeiling;
  EXPECT_EQ(error(), "daemon credential epoch exhausted") << "even when not running";
  // One below the ceiling is still a usable epoch, so the next check gets its turn.
  supervisor->lock_state()->credential_epoch = kEpochCeiling - 1;
  EXPECT_EQ(error(), "daemon is not running");
  // The status is written straight into the state. publish_status would refuse it, as nothing is
  // adopted yet, and would also move the epoch onto the ceiling.
  supervisor->lock_state()->status = running(kUrl, 42);
  supervisor->lock_state()->status.base_url.reset();
  EXPECT_EQ(error(), "daemon endpoint unknown");
  supervisor->lock_state()->status = running(kUrl, 42);
  // The snapshot checks trust itself and does not rely on the stored running status.
  EXPECT_EQ(error(), kUntrustedDaemonMessage);
  adopt(42, kUrl);
  EXPECT_EQ(error(), "token file " + (home.path() / "vornd.token").string() + " is missing or empty");
  // A token of white space alone gives the same error as a missing file.
  write_token(" \n\t ");
  EXPECT_EQ(error(), "token file " + (home.path() / "vornd.token").string() + " is missing or empty");
  write_token("  secret-token\n");
  const auto taken = supervisor->connection_snapshot();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->token.view(), "secret-token");
  EXPECT_EQ(taken->base_url, kUrl);
  EXPECT_EQ(taken->pid, 42u);
  EXPECT_EQ(taken->epoch, kEpochCeiling - 1);
  EXPECT_FALSE(taken->managed);
}

TEST_F(SupervisorTest, a_connection_taken_before_a_restart_is_no_longer_the_same) {
  adopt(42, kUrl);
  write_token("secret-token");
  supervisor->publish_status(running(kUrl, 42));
  const auto taken = supervisor->connection_snapshot();
  ASSERT_TRUE(taken);
  EXPECT_TRUE(supervisor->ensure_same_connection(*taken));
  supervisor->publish_status(stopped());
  // Same URL, same pid and same token as before: the epoch, two higher than in the taken
  // connection, is what tells them apart.
  supervisor->publish_status(running(kUrl, 42));
  const auto checked = supervisor->ensure_same_connection(*taken);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), kConnectionChanged);
}

TEST_F(SupervisorTest, the_connection_report_derives_its_origin_without_a_daemon) {
  {
    ScopedEnv port("VORND_PORT", nullptr);
    const DaemonEndpointInfo info = supervisor->connection();
    EXPECT_EQ(info.base_url, "http://127.0.0.1:27100");
    EXPECT_FALSE(info.connected);
    EXPECT_EQ(vorn::desktop::connection_report_json(info).text,
              R"({"base_url":"http://127.0.0.1:27100","connected":false,"generation":0})");
  }
  // A leading plus sign is accepted in the port and does not appear in the URL.
  ScopedEnv port("VORND_PORT", "+31234");
  EXPECT_EQ(supervisor->connection().base_url, "http://127.0.0.1:31234");

  // A live vornd.pid names the origin (this test process stands for the daemon).
  const auto pid_file = home.path() / "vornd.pid";
  // The port variable is still 31234 here, so the 31999 below shows that a live pid file wins over
  // it. The IPv6 host gains brackets in the URL.
  write_text(pid_file, R"({"pid":)" + std::to_string(::getpid()) + R"(,"port":31999,"host":"::1","version":null})");
  ::chmod(pid_file.c_str(), 0600);
  EXPECT_EQ(supervisor->connection().base_url, "http://[::1]:31999");

  adopt(42, kUrl);
  write_token("secret-token");
  supervisor->publish_status(running(kUrl, 42));
  // The pid file still names port 31999, but a running status takes precedence and gives its own
  // URL. The one publication so far makes the generation 1.
  const DaemonEndpointInfo info = supervisor->connection();
  EXPECT_TRUE(info.connected);
  EXPECT_EQ(vorn::desktop::connection_report_json(info).text,
            R"({"base_url":"http://127.0.0.1:27100","connected":true,"version":"0.3.21","generation":1})");
}

TEST_F(SupervisorTest, the_shell_sees_a_starting_daemon_that_nothing_manages_yet_and_a_stop_does_nothing) {
  // The move leaves the fixture's own pointer empty, so the rest of the test has to go through
  // shared.
  std::shared_ptr<vorn::desktop::daemon::Supervisor> shared(std::move(supervisor));
  boost::asio::io_context io;
  vorn::fw::SharedObjects objects;
  objects.manage(shared);
  vorn::desktop::daemon::SupervisionApp app;
  app.objects = &objects;
  // Both executors belong to the same io_context, so the single io.run() below drives the tasks
  // and the blocking work on this thread.
  app.tasks = io.get_executor();
  app.blocking = io.get_executor();
  vorn::desktop::SupervisedDaemon control(app);
  const vorn::desktop::DaemonSummary summary = control.summary();
  EXPECT_EQ(summary.state_word, "Starting");
  EXPECT_EQ(summary.code, std::nullopt);
  const auto owned = control.ownership();
  EXPECT_FALSE(owned.tracks_child);
  EXPECT_FALSE(owned.running);

  auto stopped = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // The gate lives in the coroutine's frame, so the operations lock is held until stop() has
        // finished.
        auto gate = co_await control.lock_operations();
        co_await control.stop();
      },
      boost::asio::use_future);
  io.run();
  // io.run() has returned by now; get() rethrows an exception that the coroutine may have ended
  // with, which would otherwise go unnoticed.
  stopped.get();
  EXPECT_EQ(shared->status().serialize(), R"({"state":"starting","managed":false})");

  // An adopted daemon is running but no process of this program's: the folder
  // change refuses it before any stop.
  shared->lock_state()->adopted = std::make_shared<FakeAdopted>(42, kUrl);
  shared->publish_status(running(kUrl, 42));
  const auto adopted = control.ownership();
  EXPECT_FALSE(adopted.tracks_child);
  EXPECT_TRUE(adopted.running);
}

}  // namespace
