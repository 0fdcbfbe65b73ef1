/*
 * Withholds permission bits from new objects only when the effective uid is 0: with 077, a file
 * requested as 0666 becomes 0600; other users keep their defaults.
 */
#include "lib/hardening.hpp"

namespace vorn::desktop {

std::uint32_t default_owner_restriction(const platform::ProcessOwnerFacts& facts) {
  return facts.effective_uid == 0 ? kElevatedRestrictBits : 0;
}

Result<void> set_process_default_owner() {
  const std::uint32_t bits = default_owner_restriction(platform::process_owner_facts());
  if (bits == 0) return {};
  auto previous = platform::restrict_new_object_access(bits);
  if (!previous) return std::unexpected(std::move(previous).error());
  return {};
}

}  // namespace vorn::desktop
