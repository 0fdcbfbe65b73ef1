#pragma once

// Making an object owner-only in place, through its handle: the one protection the
// runtime gives what it creates in its home, and the repair of the program's own
// install folder. On Linux the private access list, plain or inheritable alike, is
// owner-only: a folder 0700, a file 0600, no ACL.

#include "protection/paths.hpp"
#include "runtime_error/runtime_error.hpp"

namespace vorn::protection {

// Makes the open object owner-only in place: 0700 for a folder, 0600 for a file, no
// ACL. The owner is not changed. A link gets the generic refusal.
[[nodiscard]] runtime::IoResult<void> set_protected_dacl(const ObjectHandle& handle);

}  // namespace vorn::protection
