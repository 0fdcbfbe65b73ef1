#pragma once

// Bytes from the system's random generator, fit for names and ids that must not be
// guessed.

#include <span>

#include "common/result.hpp"
#include "platform/files.hpp"

namespace vorn::platform {

// Fills `into` entirely, or fails with the system's error.
[[nodiscard]] Result<void, OsError> fill_random(std::span<unsigned char> into);

}  // namespace vorn::platform
