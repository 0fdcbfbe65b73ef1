// The ticker in test time on the core's runtime, its rounds counted by the daemon's
// recorded status reads; rounds spawned as the "daemon:status" listener spawns
// them, held by the daemon, run one after another.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "task_fixture.hpp"

namespace {

using namespace vorn::desktop;
using std::chrono::milliseconds;

// Two clocks are at work: `clock` is test time, moved by `advance`, and it decides when the
// ticker's wait runs out, while the helpers below poll in real time because the ticker runs on the
// application's runtime beside the test. Let the ticker reach its wait before moving `clock`, or
// the advance may pass before the sleep has begun.
class SessionTicker : public TaskFixture {
 protected:
  // The coroutine gets a weak handle and nothing awaits its end; a later test relies on that
  // handle when it compares holder counts during a wait.
  void start_ticker() {
    boost::asio::co_spawn(boost::asio::make_strand(app.runtime()), session_ticker(vorn::fw::WeakAppHandle(app)),
                          boost::asio::detached);
  }
  // Waits until the daemon recorded `n` status reads (at most 60 s of real time).
  void wait_for_reads(std::size_t n) const {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (calls(kLicencePath).size() < n) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "no status read " << n;
      std::this_thread::sleep_for(milliseconds(5));
    }
  }
  // The ticker's wait once it waits, the only sleep of an hour or more.
  std::optional<milliseconds> ticker_wait() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < limit) {
      const auto pending = clock->pending_sleep();
      // An hour is the shortest signed-in wait, so this bound passes over shorter sleeps on the
      // same clock. A signed-out wait of 60,000 ms does not match it either and would end in an
      // empty result after the limit.
      if (pending && *pending >= milliseconds(3600000)) return pending;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return std::nullopt;
  }
  // Waits until the ticker waits `delay`.
  void wait_for_wait(milliseconds delay) {
    while (!clock->has_pending(delay)) ASSERT_TRUE(clock->pending_sleep().has_value());
  }
};

TEST(SessionTickerDelay, sixty_seconds_signed_out_else_between_an_hour_and_sixty_five_minutes) {
  using std::chrono::seconds;
  EXPECT_EQ(session_ticker_delay(false), seconds(60));
  // Signed out, the random number given as second argument plays no part.
  EXPECT_EQ(session_ticker_delay(false, 7), seconds(60));
  // The random number spreads the wait over 300 s in proportion to the 32-bit maximum: 0 adds
  // nothing and 4294967295 adds the full 300 s. For 2147483648 the share is a hair over one half,
  // 150,000,000,034.9 ns, and dropping the fraction gives 3,750,000,000,034 ns in total.
  EXPECT_EQ(session_ticker_delay(true, 0), seconds(3600));
  EXPECT_EQ(session_ticker_delay(true, 4294967295U), seconds(3900));
  EXPECT_EQ(session_ticker_delay(true, 2147483648U), std::chrono::nanoseconds(3750000000034LL));
  for (int i = 0; i < 20; ++i) {
    const auto delay = session_ticker_delay(true);
    EXPECT_GE(delay, seconds(3600));
    EXPECT_LE(delay, seconds(3900));
  }
  // Only 10 s are left before the clock's largest value, so a wake time 60 s ahead could not be
  // represented. The wait then becomes 946,080,000 s, which is 30 years of 365 days; from the
  // clock's zero the delay passes through as given.
  const auto near_end = daemon::SupervisionTime::max() - seconds(10);
  EXPECT_EQ(session_ticker_wait(near_end, seconds(60)), seconds(946080000));
  EXPECT_EQ(session_ticker_wait(daemon::SupervisionTime{}, seconds(60)), seconds(60));
}

TEST_F(SessionTicker, signed_out_every_round_sends_nothing_and_the_next_begins_sixty_seconds_later) {
  start_daemon(licence());
  start_ticker();
  for (int i = 0; i < 3; ++i) {
    // A pending sleep is matched by its full length and not by what remains of it, so after 59,999
    // ms the same 60,000 ms sleep is still found. The last millisecond ends it and starts the next
    // round.
    wait_for_wait(milliseconds(60000));
    clock->advance(milliseconds(59999));
    EXPECT_TRUE(clock->has_pending(milliseconds(60000))) << "not yet";
    clock->advance(milliseconds(1));
  }
  wait_for_wait(milliseconds(60000));
  EXPECT_TRUE(daemon_requests().empty()) << "no daemon sign-out was owed";
  EXPECT_TRUE(home.server.requests().empty());
}

TEST_F(SessionTicker, signed_in_the_wait_is_an_hour_or_more_and_a_wake_ends_it) {
  start_daemon(licence());
  home.install(minting());
  lock_vault();
  start_ticker();
  // The first read shows that a signed-in round has begun, so the wait found next is the one that
  // follows it.
  wait_for_reads(1);
  const auto delay = ticker_wait();
  ASSERT_TRUE(delay);
  EXPECT_LE(*delay, milliseconds(3900000));

  // `clock` is not advanced from here on, so a second read can come from the wake alone.
  home.manager().task_wake().wake();
  wait_for_reads(2);
  EXPECT_EQ(calls(kLicencePath).size(), 2U) << "one round at once, the clock unmoved";
}

TEST_F(SessionTicker, waiting_it_holds_neither_the_application_nor_the_session_manager) {
  start_daemon(licence());
  // Both counts are taken before the ticker starts, as the level to which they must return while
  // it waits.
  const long app_holders = core_holders();
  const long manager_holders = home.shared().use_count();
  start_ticker();
  wait_for_wait(milliseconds(60000));
  EXPECT_EQ(core_holders(), app_holders);
  EXPECT_EQ(home.shared().use_count(), manager_holders);

  // One full wait is run off so that references taken during a round, and not just at the start,
  // would show up as a higher count.
  clock->advance(milliseconds(59999));
  ASSERT_TRUE(clock->has_pending(milliseconds(60000)));
  clock->advance(milliseconds(1));
  wait_for_wait(milliseconds(60000));
  EXPECT_EQ(core_holders(), app_holders) << "nor after a second round";
}

TEST_F(SessionTicker, a_wake_given_while_a_round_runs_ends_the_following_wait_at_once) {
  // The daemon holds its answer to the status read until this file exists, which keeps the round
  // running for as long as the test needs.
  const auto released = temp.path() / "released";
  start_daemon(licence(), route("GET", kLicencePath, 200, licence(), released));
  home.install(minting());
  lock_vault();
  // The held route comes after the case's: select none of the cases.
  std::filesystem::remove(temp.path() / "licence-0");
  start_ticker();
  wait_for_reads(1);
  // The read is recorded but its answer is still held, so this wake arrives in the middle of a
  // round, with no wait to end. It has to be remembered for the wait that follows.
  home.manager().task_wake().wake();
  write_text(released, "");
  wait_for_reads(2);
  EXPECT_EQ(calls(kLicencePath).size(), 2U);
}

TEST_F(SessionTicker, five_daemon_status_events_run_five_rounds_one_after_another) {
  const auto released = temp.path() / "released";
  start_daemon(licence(), route("GET", kLicencePath, 200, licence(), released));
  std::filesystem::remove(temp.path() / "licence-0");
  home.install(minting());
  lock_vault();
  resync_on_daemon_status(app, [this] { return std::optional<vorn::fw::AppHandle>(app); });
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(app.emit("daemon:status", R"({"state":"running"})"));
  wait_for_reads(1);
  // Every task has started: a round holds the cycle lock, four wait for it.
  std::promise<void> passed;
  boost::asio::post(app.runtime(), [&passed] { passed.set_value(); });
  passed.get_future().wait();
  EXPECT_TRUE(home.manager().cycle_lock().held());
  EXPECT_EQ(calls(kLicencePath).size(), 1U) << "no second read while the first is held";
  write_text(released, "");
  // The fifth read is recorded while its round still holds the lock. Waiting for the lock to come
  // free lets the last round finish before the count is checked for an extra read.
  wait_for_reads(5);
  while (home.manager().cycle_lock().held()) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(calls(kLicencePath).size(), 5U);
}

}  // namespace

namespace {

TEST_F(SessionTicker, the_supervision_re_sync_runs_a_round_through_the_registered_runner) {
  start_daemon(licence());
  home.install(minting());
  lock_vault();
  // The re-sync looks the step up among the objects it is given.
  const auto resync = [this](AppSource source) {
    vorn::fw::SharedObjects shared;
    // The runner is registered under the interface type, the key by which the re-sync finds it.
    // `shared` is a local that `supervision` points to, so the task must finish inside `run`.
    shared.manage<daemon::SessionRefreshTask>(std::make_shared<SessionRoundRunner>(std::move(source)));
    daemon::SupervisionApp supervision = SupervisionFixture::app();
    supervision.objects = &shared;
    run(daemon::run_session_refresh_task(supervision));
  };
  resync([this] { return std::optional<vorn::fw::AppHandle>(app); });
  EXPECT_EQ(calls(kLicencePath).size(), 1U);
  EXPECT_EQ(daemon_generation(), std::to_string(connection().epoch) + "/false");
  // A source that yields no application makes the runner skip its round, so the count stays at the
  // one read made above.
  resync([] { return std::optional<vorn::fw::AppHandle>(); });
  EXPECT_EQ(calls(kLicencePath).size(), 1U) << "the application gone: no round";
}

}  // namespace
