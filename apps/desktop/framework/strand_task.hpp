#pragma once

// Awaiting a task spawned on a strand of its own, with the caller's cancellation
// passed on. Boost 1.81's own passing hands the cancellation to the task's executor
// through a post that holds a pointer into state the task frees as it ends; here the
// signal is owned by both ends and is emitted on the task's strand, so it either
// reaches the running task or finds it gone.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <type_traits>
#include <utility>

namespace vorn::fw {

template <class T>
boost::asio::awaitable<T> await_on_strand(boost::asio::strand<boost::asio::any_io_executor> strand,
                                          boost::asio::awaitable<T> task) {
  namespace asio = boost::asio;
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot slot = state.slot();
  if (slot.is_connected()) {
    slot.assign([signal, strand](asio::cancellation_type type) {
      asio::dispatch(strand, [signal, type] { signal->emit(type); });
    });
  }
  auto spawned = asio::co_spawn(strand, std::move(task), asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
  if constexpr (std::is_void_v<T>) {
    co_await std::move(spawned);
    if (slot.is_connected()) slot.clear();
  } else {
    T result = co_await std::move(spawned);
    if (slot.is_connected()) slot.clear();
    co_return result;
  }
}

}  // namespace vorn::fw
