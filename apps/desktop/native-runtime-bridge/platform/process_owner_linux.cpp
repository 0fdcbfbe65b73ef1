#include "platform/process_owner.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace vorn::platform {

ProcessOwnerFacts process_owner_facts() { return {static_cast<std::uint32_t>(::geteuid())}; }

Result<std::uint32_t> restrict_new_object_access(std::uint32_t bits) {
  // umask has no read-only form: set the strictest mask first, so the process is
  // never looser than before while the old value is read back, then merge.
  const mode_t previous = ::umask(0777);
  ::umask(previous | static_cast<mode_t>(bits & 0777));
  return static_cast<std::uint32_t>(previous);
}

}  // namespace vorn::platform
