/*
 * Reads the shared pending update under its lock, returning a copy.
 */
#include "update_security/update_security.hpp"

namespace vorn::desktop::update_security {

std::optional<PendingUpdate> UpdateSecurity::pending() { return *pending_.lock_or_die(); }

}  // namespace vorn::desktop::update_security
