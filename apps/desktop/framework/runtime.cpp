/*
 * Runs the task threads and the blocking pool from construction until shutdown.
 */
#include "framework/runtime.hpp"

#include <pthread.h>

#include <string>

namespace vorn::fw {

// The work guard keeps run() from returning while no task is queued. A count of zero becomes one
// thread in both pools.
Runtime::Runtime(std::size_t task_threads, std::size_t blocking_threads)
    : guard_(boost::asio::make_work_guard(io_)), blocking_(blocking_threads == 0 ? 1 : blocking_threads) {
  if (task_threads == 0) task_threads = 1;
  threads_.reserve(task_threads);
  for (std::size_t i = 0; i < task_threads; ++i) {
    threads_.emplace_back([this, i] {
      // The kernel keeps 15 bytes of a thread name.
      const std::string name = "vorn-rt-" + std::to_string(i);
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      io_.run();
    });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  // Makes run() return without draining the queue; the joins below then wait just for handlers
  // already running.
  io_.stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  blocking_.stop();
  blocking_.join();
}

}  // namespace vorn::fw
