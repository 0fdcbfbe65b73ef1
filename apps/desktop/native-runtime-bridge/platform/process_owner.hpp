#pragma once

// Who this process is, who owns the objects it creates, and how open they are by
// default. Facts and one operation; the decision to tighten lives with the caller.

#include <cstdint>

namespace vorn::platform {

// The process's user ids. New objects belong to the file-system id, permission
// checks use the effective one; the real and saved ids say who started the process
// and whom it may become again.
struct ProcessOwnerFacts {
  std::uint32_t real_uid = 0;
  std::uint32_t effective_uid = 0;
  std::uint32_t saved_uid = 0;
  std::uint32_t filesystem_uid = 0;
};

[[nodiscard]] ProcessOwnerFacts process_owner_facts();

// Removes `bits` (permission bits, e.g. 077) from the default access of files and
// folders created from now on, keeping everything already removed. Returns the
// previous setting. On Linux this is the process's umask, which cannot fail.
std::uint32_t restrict_new_object_access(std::uint32_t bits);

}  // namespace vorn::platform
