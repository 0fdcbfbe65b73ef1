#pragma once

// The changes a repair plan makes to one object, through a handle opened for
// writing and proven to be the inspected object. The shapes they repair (an object
// an elevated administrator created, entries for other logon sessions, sandbox
// grants) exist only where access lists carry such principals; here each change
// fails as unsupported, and the repair reports "repair_failed".

#include <span>

#include "protection/paths.hpp"
#include "protection/summary.hpp"
#include "runtime_error/runtime_error.hpp"

namespace vorn::home {

// The current user becomes the owner; the access list is untouched.
[[nodiscard]] runtime::IoResult<void> set_owner_to_user(const protection::ObjectHandle& handle);
// The private access list with `kept` (in the kept-entry order): the denied ones
// before it, the allowed ones after; the current user becomes the owner.
[[nodiscard]] runtime::IoResult<void> replace_dacl_keeping(const protection::ObjectHandle& handle,
                                                          std::span<const protection::AccessEntrySummary> kept);
// Drops the read-only entries of other logon sessions; exactly `expected` of them.
[[nodiscard]] runtime::IoResult<void> remove_other_logon_entries(const protection::ObjectHandle& handle,
                                                                std::size_t expected);

}  // namespace vorn::home
