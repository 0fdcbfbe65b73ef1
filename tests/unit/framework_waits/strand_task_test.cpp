/*
 * Runs a task on a strand of its own through await_on_strand and checks what crosses between
 * caller and task: cancellation goes in, the result comes out. One test cancels while the task is
 * parked on a timer, the other after the task has already returned. The signal is bound to the
 * caller's completion handler, so the task gets it only if await_on_strand passes it on.
 */
#include "framework/strand_task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace vorn::fw {
namespace {

namespace asio = boost::asio;

TEST(AwaitOnStrand, the_callers_cancellation_reaches_the_task_and_its_result_comes_back) {
  asio::io_context io;
  bool started = false;
  const auto task = [&]() -> asio::awaitable<std::string> {
    started = true;
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
    // as_tuple delivers the abort as a value instead of an exception, so the cancelled task can
    // still return a string.
    const auto [error] = co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return error == asio::error::operation_aborted ? "cancelled" : "timer ran out";
  };
  const auto caller = [&]() -> asio::awaitable<std::string> {
    co_return co_await await_on_strand(asio::make_strand(io.get_executor()), task());
  };
  asio::cancellation_signal cancel;
  std::optional<std::string> answer;
  asio::co_spawn(io, caller(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](const std::exception_ptr&, std::string text) {
                   answer = std::move(text);
                 }));
  // Handlers run one at a time until the task has started; an earlier emit would not test a task
  // already waiting on its timer. The one-hour timer keeps a later run() from finishing by itself
  // in reasonable time.
  while (!started && io.run_one() > 0) {
  }
  ASSERT_TRUE(started);
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_EQ(answer, "cancelled");
}

TEST(AwaitOnStrand, a_task_that_ends_first_gives_its_result_and_a_later_cancellation_finds_nothing) {
  asio::io_context io;
  const auto task = []() -> asio::awaitable<int> { co_return 7; };
  asio::cancellation_signal cancel;
  std::optional<int> answer;
  const auto caller = [&]() -> asio::awaitable<int> {
    const int got = co_await await_on_strand(asio::make_strand(io.get_executor()), task());
    cancel.emit(asio::cancellation_type::terminal);  // the task is gone: nothing is reached
    co_return got;
  };
  asio::co_spawn(io, caller(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](const std::exception_ptr&, int got) { answer = got; }));
  io.run();
  EXPECT_EQ(answer, 7);
}

}  // namespace
}  // namespace vorn::fw
