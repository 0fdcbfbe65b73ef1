#pragma once

// The error kind of a Windows system error code. Pure data, kept for the Windows
// build: on Linux the system code is the errno, whose table is the platform's.

#include <cstdint>

#include "platform/error_kind.hpp"

namespace vorn::runtime {

[[nodiscard]] platform::ErrorKind windows_error_kind(std::int32_t code);

}  // namespace vorn::runtime
