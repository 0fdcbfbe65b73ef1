// The one-permit wake-up with its timer on the supervision clock, in test time.

#include "framework/one_permit_wake.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>

#include "daemon/clock.hpp"
#include "manual_clock.hpp"

namespace vorn::fw {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using Outcome = OnePermitWake::Outcome;
constexpr milliseconds kMinute{60000};

class PermitWake : public ::testing::Test, public ManualTime {
 protected:
  // Starts a wait_for(60 s) and runs it as far as it goes; its outcome lands in the
  // slot when it ends. The guard keeps `poll` from stopping the context while the
  // wait is parked.
  std::shared_ptr<std::optional<Outcome>> start_wait() {
    auto outcome = std::make_shared<std::optional<Outcome>>();
    asio::co_spawn(
        io,
        [this, outcome]() -> asio::awaitable<void> { *outcome = co_await wake.wait_for(kMinute); },
        asio::detached);
    io.poll();
    return outcome;
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  OnePermitWake wake{vorn::desktop::daemon::supervision_sleep};
  const vorn::desktop::daemon::SupervisionTime start = clock->now();
};

TEST_F(PermitWake, a_wake_ends_the_wait_in_progress_or_the_next_one_at_once) {
  auto waiting = start_wait();
  ASSERT_TRUE(clock->has_pending(kMinute));
  wake.wake();
  io.poll();
  EXPECT_EQ(*waiting, Outcome::woken);

  wake.wake();  // nobody waits
  auto next = start_wait();
  EXPECT_EQ(*next, Outcome::woken);
  EXPECT_FALSE(clock->has_pending(kMinute)) << "no timer started";
  EXPECT_EQ(clock->now(), start);
}

TEST_F(PermitWake, two_wakes_end_one_wait_and_the_next_times_out_after_sixty_seconds) {
  wake.wake();
  wake.wake();
  EXPECT_EQ(*start_wait(), Outcome::woken);

  auto second = start_wait();
  ASSERT_TRUE(clock->has_pending(kMinute));
  clock->advance(kMinute - milliseconds(1));
  io.poll();
  EXPECT_FALSE(second->has_value());
  clock->advance(milliseconds(1));
  io.poll();
  EXPECT_EQ(*second, Outcome::timed_out);
  EXPECT_EQ(clock->now() - start, kMinute);
}

TEST_F(PermitWake, a_wake_at_the_instant_the_timer_is_due_answers_woken) {
  auto waiting = start_wait();
  ASSERT_TRUE(clock->has_pending(kMinute));
  // The timer's end is queued first.
  clock->advance(kMinute);
  wake.wake();
  io.poll();
  EXPECT_EQ(*waiting, Outcome::woken);
  // The permit was taken: the next wait runs its timer.
  auto next = start_wait();
  EXPECT_TRUE(clock->has_pending(kMinute));
  clock->advance_to_next();
  io.poll();
  EXPECT_EQ(*next, Outcome::timed_out);
}

TEST_F(PermitWake, a_wake_destroyed_with_a_wait_parked_drops_it_and_its_timer_ends_nothing) {
  auto doomed = std::make_unique<OnePermitWake>(vorn::desktop::daemon::supervision_sleep);
  auto outcome = std::make_shared<std::optional<Outcome>>();
  asio::co_spawn(
      io,
      [&doomed, outcome]() -> asio::awaitable<void> { *outcome = co_await doomed->wait_for(kMinute); },
      asio::detached);
  io.poll();
  ASSERT_TRUE(clock->has_pending(kMinute));
  doomed.reset();

  // The timer's end would cancel the parked side of the race, in the wake now gone.
  clock->advance(kMinute);
  io.poll();
  EXPECT_FALSE(outcome->has_value()) << "the dropped wait resumed";
  EXPECT_EQ(outcome.use_count(), 1) << "the waiting task's frame is still alive";
}

}  // namespace
}  // namespace vorn::fw
