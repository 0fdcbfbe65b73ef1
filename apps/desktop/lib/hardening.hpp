#pragma once

// Start-up hardening of the process's defaults. A program started with
// administrative rights (root on Linux) would otherwise create files that other
// accounts may read: new objects are made private to the owner instead. A process
// started normally is left unchanged.

#include <cstdint>

#include "common/result.hpp"
#include "platform/process_owner.hpp"

namespace vorn::desktop {

// The permission bits removed from new objects when the process runs elevated.
inline constexpr std::uint32_t kElevatedRestrictBits = 077;

// Pure decision: the bits to remove, or 0 to change nothing.
[[nodiscard]] std::uint32_t default_owner_restriction(const platform::ProcessOwnerFacts& facts);

// Gathers the facts and applies the decision. The caller ignores failures.
[[nodiscard]] Result<void> set_process_default_owner();

}  // namespace vorn::desktop
