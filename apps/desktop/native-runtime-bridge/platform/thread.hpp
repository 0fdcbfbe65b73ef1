#pragma once

// Threads with a chosen stack size, for work whose stack needs are larger than the
// caller's (the application context's build).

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

}  // namespace vorn::platform
