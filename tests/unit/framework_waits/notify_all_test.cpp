/*
 * Checks which waits a notification ends, using tickets taken from the wake object and coroutines
 * run on an io_context. A ticket marks a point in the sequence of notifications, and a wait on it
 * ends with a notification raised after that point, even one raised before the wait began. The
 * first three tests drive everything from one thread, with poll to park the waiters and run to
 * finish them. The last one notifies from a second thread while the coroutine may still be on its
 * way to suspending.
 */
#include "framework/notify_all.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <semaphore>
#include <thread>

namespace vorn::fw {
namespace {

namespace asio = boost::asio;

// Spawns a wait on `ticket` and raises `ended` when it completes normally.
void spawn_wait(asio::io_context& io, NotifyAll& wake, NotifyAll::Ticket ticket, bool& ended) {
  // co_spawn keeps the lambda alive with the coroutine, but `wake` and `ended` are references and
  // must outlive the wait.
  asio::co_spawn(
      io,
      [&wake, ticket, &ended]() -> asio::awaitable<void> {
        co_await wake.wait(ticket);
        ended = true;
      },
      asio::detached);
}

TEST(NotifyAll, a_notification_after_the_ticket_ends_the_wait_and_one_before_it_never_does) {
  asio::io_context io;
  NotifyAll wake;

  // Taken, then notified before the waiter ever suspended: the wait ends at once.
  const NotifyAll::Ticket older = wake.ticket();
  wake.notify_all();
  bool older_ended = false;
  spawn_wait(io, wake, older, older_ended);

  // Taken after that notification: it stays waiting until the next one.
  const NotifyAll::Ticket newer = wake.ticket();
  bool newer_ended = false;
  spawn_wait(io, wake, newer, newer_ended);
  io.poll();
  EXPECT_TRUE(older_ended);
  EXPECT_FALSE(newer_ended);

  wake.notify_all();
  io.restart();
  io.run();
  EXPECT_TRUE(newer_ended);
}

TEST(NotifyAll, one_notification_ends_every_wait_in_progress) {
  asio::io_context io;
  NotifyAll wake;
  const NotifyAll::Ticket ticket = wake.ticket();
  bool first = false, second = false;
  spawn_wait(io, wake, ticket, first);
  spawn_wait(io, wake, ticket, second);
  io.poll();
  ASSERT_FALSE(first || second);
  wake.notify_all();
  io.restart();
  io.run();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
}

TEST(NotifyAll, a_wait_that_loses_a_race_leaves_and_is_never_resumed) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  NotifyAll wake, other;
  int winner = -1;
  asio::co_spawn(
      asio::make_strand(io),
      [&]() -> asio::awaitable<void> {
        // Both tickets are taken before either wait starts. The result's index names the operand
        // that finished, so 1 means `other`.
        auto race = wake.wait(wake.ticket()) || other.wait(other.ticket());
        auto raced = co_await std::move(race);
        winner = static_cast<int>(raced.index());
      },
      asio::detached);
  io.poll();
  ASSERT_EQ(winner, -1);
  other.notify_all();
  io.restart();
  io.run();
  EXPECT_EQ(winner, 1);
  // The cancelled waiter left: this notification finds nobody to resume.
  wake.notify_all();
  // run() left the context stopped, and poll() on a stopped context returns 0 whatever is queued;
  // restarting it gives the count below its meaning.
  io.restart();
  EXPECT_EQ(io.poll(), 0u);
}

TEST(NotifyAll, a_notification_from_another_thread_is_never_lost) {
  asio::io_context io;
  NotifyAll wake;
  constexpr int kRounds = 500;
  // The count stays at 0 or 1: the next release needs the current wait to end, and that needs this
  // round's acquire and notification.
  std::binary_semaphore ticket_taken(0);
  int ended = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kRounds; ++i) {
          const NotifyAll::Ticket ticket = wake.ticket();
          ticket_taken.release();  // the notifier may now run before or after the suspension
          co_await wake.wait(ticket);
          ++ended;
        }
      },
      asio::detached);
  std::thread notifier([&] {
    for (int i = 0; i < kRounds; ++i) {
      ticket_taken.acquire();
      wake.notify_all();
    }
  });
  io.run();
  notifier.join();
  EXPECT_EQ(ended, kRounds);
}

}  // namespace
}  // namespace vorn::fw
