#pragma once

// What the supervision tasks (the daemon start, the watcher, the child monitor, the
// session re-sync) take from the application: its shared objects, where they look
// up the Supervisor, the settings and the session step, its two executors, and for
// a start its resource folder and version text.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "common/result.hpp"
#include "framework/shared_objects.hpp"

namespace vorn::desktop::daemon {

class Supervisor;

struct SupervisionApp {
  fw::SharedObjects* objects = nullptr;   // lives as long as the application
  boost::asio::any_io_executor tasks;     // the task runtime
  boost::asio::any_io_executor blocking;  // the blocking pool
  // The framework's path resolver of the resource folder; null: none can be had.
  std::function<Result<std::filesystem::path, std::string>()> resource_folder;
  std::string version;  // the application's version text

  [[nodiscard]] std::shared_ptr<Supervisor> supervisor() const;
};

namespace detail {
// A coroutine of its own, not a capturing lambda: the work is held in its frame.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> call(F work) {
  co_return work();
}
}  // namespace detail

// Runs `work` on the blocking pool and gives its result; nothing when the work could
// not be run or joined (it failed by an exception, or the pool went away).
template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F>>> run_blocking(boost::asio::any_io_executor blocking,
                                                                           F work) {
  try {
    // The work cannot be cancelled, and a cancellation handed to another executor may
    // outlive the task in Boost 1.81: none is passed on.
    co_return co_await boost::asio::co_spawn(
        blocking, detail::call(std::move(work)),
        boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

}  // namespace vorn::desktop::daemon
