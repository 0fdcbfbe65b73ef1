#pragma once

// Threads: one run with a chosen stack size and waited for (work whose stack needs
// are larger than the caller's, such as the application context's build), detached
// ones that nobody joins (the native peer's accept loop and its peers), and joinable
// ones whose owner waits for them (the service dispatcher).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "platform/files.hpp"

namespace vorn::platform {

// Runs `work` on a new thread with a stack of `stack_size` bytes and waits for it.
// `name` names the thread (cut to the kernel's 15 bytes). Fails only when the thread
// cannot be created.
Result<void, OsError> run_on_thread_with_stack(std::size_t stack_size, std::string_view name,
                                               const std::function<void()>& work);

// Starts `work` on a new detached thread with the default stack size, named as
// above. When the thread cannot be created, `work` is released unrun before the
// failure returns, and with it everything it owns.
Result<void, OsError> start_detached_thread(std::string_view name, std::move_only_function<void()> work);

// A started thread that its owner waits for: join() waits until it has ended, and
// so does the owner's release when join() was not called.
class JoinableThread {
 public:
  JoinableThread() = default;
  ~JoinableThread() { join(); }
  JoinableThread(JoinableThread&& other) noexcept;
  JoinableThread& operator=(JoinableThread&& other) noexcept;
  JoinableThread(const JoinableThread&) = delete;
  JoinableThread& operator=(const JoinableThread&) = delete;

  void join();

 private:
  friend Result<JoinableThread, OsError> start_joinable_thread(std::string_view, std::move_only_function<void()>);
  std::optional<std::uintptr_t> thread_;  // the system's handle of the thread
};

// Starts `work` on a new thread with the default stack size, named as above; when
// the thread cannot be created, `work` is released unrun before the failure returns.
Result<JoinableThread, OsError> start_joinable_thread(std::string_view name, std::move_only_function<void()> work);

}  // namespace vorn::platform
