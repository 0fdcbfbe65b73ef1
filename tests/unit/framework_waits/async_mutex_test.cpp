#include "framework/async_mutex.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <vector>

namespace vorn::fw {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

TEST(AsyncMutex, serves_waiters_one_at_a_time_in_the_order_they_came) {
  AsyncMutex mutex{"test gate"};
  std::vector<int> order;
  int inside = 0;
  bool overlapped = false;
  asio::io_context io;
  auto holder = [&](int id) -> asio::awaitable<void> {
    auto held = co_await mutex.lock();
    overlapped = overlapped || inside++ > 0;
    order.push_back(id);
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await pause.async_wait(asio::use_awaitable);  // holding the lock across a wait
    --inside;
  };
  for (int id = 0; id < 5; ++id) asio::co_spawn(io, holder(id), asio::detached);
  io.run();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  // Released with its holder, also when the holder's coroutine fails.
  auto failing = [&]() -> asio::awaitable<void> {
    auto held = co_await mutex.lock();
    throw std::runtime_error("failed while holding");
  };
  io.restart();
  asio::co_spawn(io, failing(), [](std::exception_ptr) {});
  io.run();
  io.restart();
  auto again = asio::co_spawn(io, mutex.lock(), asio::use_future);
  io.run();
  EXPECT_EQ(again.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the lock was never released";
}

// The lock held by the test, with waiters that record when they get it and let it
// go at once; all on one thread, run by `poll` (a parked wait is no work of the
// context's, so the guard keeps it from stopping).
class Queue : public ::testing::Test {
 protected:
  void SetUp() override {
    auto taken = asio::co_spawn(io, mutex.lock(), asio::use_future);
    io.poll();
    held = taken.get();
  }

  asio::awaitable<void> waiter(int id) {
    auto holder = co_await mutex.lock();
    holders.push_back(id);
  }
  void spawn_waiter(int id) {
    asio::co_spawn(io, waiter(id), asio::detached);
    io.poll();
  }
  // Waiter `id` raced against `timer`, which the test ends; which of them won.
  void spawn_race(int id, std::optional<std::size_t>& winner) {
    asio::co_spawn(
        io,
        [this, id, &winner]() -> asio::awaitable<void> {
          auto race = waiter(id) || timer.async_wait(asio::as_tuple(asio::use_awaitable));
          const auto outcome = co_await std::move(race);
          winner = outcome.index();
        },
        asio::detached);
    io.poll();
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  AsyncMutex mutex{"test gate"};
  asio::steady_timer timer{io, asio::steady_timer::time_point::max()};
  std::shared_ptr<void> held;
  std::vector<int> holders;
};

TEST_F(Queue, a_cancelled_waiter_leaves_the_queue_and_never_holds_the_lock) {
  std::optional<std::size_t> winner;
  spawn_waiter(1);
  spawn_race(2, winner);
  spawn_waiter(3);
  timer.cancel();
  io.poll();
  ASSERT_EQ(winner, 1U) << "the timer ends first";
  EXPECT_TRUE(holders.empty());

  held.reset();
  io.poll();
  EXPECT_EQ(holders, (std::vector<int>{1, 3}));
  auto fourth = asio::co_spawn(io, mutex.lock(), asio::use_future);
  io.poll();
  EXPECT_EQ(fourth.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "a cancelled waiter blocks it";
}

TEST_F(Queue, a_waiter_cancelled_as_the_lock_reaches_it_passes_the_lock_on) {
  std::optional<std::size_t> winner;
  spawn_race(2, winner);
  spawn_waiter(3);
  // The timer's end is queued before the hand-over to waiter 2 resumes it.
  timer.cancel();
  held.reset();
  io.poll();
  ASSERT_EQ(winner, 1U);
  EXPECT_EQ(holders, (std::vector<int>{3}));
  auto next = asio::co_spawn(io, mutex.lock(), asio::use_future);
  io.poll();
  EXPECT_EQ(next.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

}  // namespace
}  // namespace vorn::fw
