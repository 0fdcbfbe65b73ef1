#include "platform/process_owner.hpp"

#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn::platform {

ProcessOwnerFacts process_owner_facts() {
  uid_t real = 0, effective = 0, saved = 0;
  (void)::getresuid(&real, &effective, &saved);  // cannot fail with valid pointers
  // setfsuid has no query form: an id it refuses changes nothing and it answers
  // with the current one.
  const auto filesystem = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
  return {static_cast<std::uint32_t>(real), static_cast<std::uint32_t>(effective),
          static_cast<std::uint32_t>(saved), static_cast<std::uint32_t>(filesystem)};
}

std::uint32_t restrict_new_object_access(std::uint32_t bits) {
  // umask has no read-only form: set the strictest mask first, so the process is
  // never looser than before while the old value is read back, then merge.
  const mode_t previous = ::umask(0777);
  ::umask(previous | static_cast<mode_t>(bits & 0777));
  return static_cast<std::uint32_t>(previous);
}

}  // namespace vorn::platform
