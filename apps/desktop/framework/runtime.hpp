#pragma once

// The program's asynchronous runtime: an Asio io_context run by a small pool of
// threads for tasks, and a separate pool for blocking work (file walks, copies,
// hashing, clipboard), so blocking work never holds the task threads.

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

namespace vorn::fw {

class Runtime {
 public:
  Runtime(std::size_t task_threads, std::size_t blocking_threads);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  boost::asio::io_context& tasks() { return io_; }
  boost::asio::thread_pool& blocking() { return blocking_; }

  // Stops the task threads (tasks still pending are abandoned) and the blocking
  // pool, and joins them. Idempotent.
  void shutdown();

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
  boost::asio::thread_pool blocking_;
  bool stopped_ = false;
};

}  // namespace vorn::fw
