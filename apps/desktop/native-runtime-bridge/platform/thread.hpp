#pragma once

// Threads: one run with a chosen stack size and waited for (work whose stack needs
// are larger than the caller's, such as the application context's build), and
// detached ones that nobody joins (the native peer's accept loop and its peers).

#include <cstddef>
#include <functional>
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

}  // namespace vorn::platform
