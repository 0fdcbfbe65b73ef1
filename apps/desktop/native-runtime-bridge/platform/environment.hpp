#pragma once

// The process environment, read as the operating system holds it: bytes, with no
// assumption about their encoding. The program never changes its environment
// while it runs, so reads need no lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::platform {

// The variable's value, or nothing when it is not set. A variable set to the empty
// text is returned as the empty text.
[[nodiscard]] std::optional<std::string> environment_variable(std::string_view name);

// This process's id.
[[nodiscard]] std::uint32_t current_process_id();

}  // namespace vorn::platform
