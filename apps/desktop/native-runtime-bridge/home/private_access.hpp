#pragma once

// The one protection of everything the runtime creates in its home: owned by the
// current user, nobody else with any access. On Linux the private access list,
// plain or inheritable alike, is owner-only: a folder 0700, a file 0600, no ACL.

#include <string_view>

#include "platform/scoped_fd.hpp"
#include "protection/owner_only.hpp"
#include "protection/paths.hpp"
#include "runtime_error/runtime_error.hpp"

namespace vorn::home {

using protection::ObjectHandle;
using runtime::IoResult;

// Creates the private folder `path` (canonical; its parent walked without following
// links): true when it made the folder, 0700 whatever the umask; false when
// something of that name exists already, which is left untouched (its protection is
// the caller's to check).
[[nodiscard]] IoResult<bool> create_private_folder(std::string_view path);

using protection::set_protected_dacl;

// The same, and the current user becomes the owner.
[[nodiscard]] IoResult<void> set_private_owner_and_dacl(const ObjectHandle& handle);

// Creates the new private file `name` in `folder` and opens it for `flags`
// (O_RDWR, O_WRONLY): 0600 whatever the umask; an existing object of that name, a
// link included, fails (AlreadyExists) and is never opened.
[[nodiscard]] IoResult<platform::ScopedFd> create_private_file(const ObjectHandle& folder, std::string_view name,
                                                               int flags);

}  // namespace vorn::home
