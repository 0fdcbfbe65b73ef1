#pragma once

// Who owns the objects this process creates, and how open they are by default.
// Facts and one operation; the decision to tighten lives with the caller.

#include <cstdint>

#include "common/result.hpp"

namespace vorn::platform {

struct ProcessOwnerFacts {
  std::uint32_t effective_uid = 0;
};

[[nodiscard]] ProcessOwnerFacts process_owner_facts();

// Removes `bits` (permission bits, e.g. 077) from the default access of files and
// folders created from now on, keeping everything already removed. Returns the
// previous setting. On Linux this is the process's umask.
[[nodiscard]] Result<std::uint32_t> restrict_new_object_access(std::uint32_t bits);

}  // namespace vorn::platform
