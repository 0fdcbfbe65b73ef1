#pragma once

// Extended attributes of an open object (a path handle or an open descriptor),
// reached through the descriptor itself, never through a name. Only for a regular
// file or a folder: a link's own attributes are not asked for.

#include <optional>
#include <string>

#include "common/result.hpp"
#include "platform/files.hpp"

namespace vorn::platform {

// The POSIX ACLs: the access ACL of any object, the default ACL new objects in a
// folder inherit.
inline const std::string kAccessAclXattr = "system.posix_acl_access";
inline const std::string kDefaultAclXattr = "system.posix_acl_default";

// The attribute's bytes; nothing when the object has no such attribute or the file
// system keeps none.
[[nodiscard]] Result<std::optional<std::string>, OsError> read_xattr(int fd, const std::string& name);
// The same for a handle known to be a folder's, asked of the folder's own "." entry
// where the system allows it, which costs less than the descriptor's name.
[[nodiscard]] Result<std::optional<std::string>, OsError> read_folder_xattr(int folder, const std::string& name);

// Removes the attribute; an attribute that is not there is no error.
[[nodiscard]] Result<void, OsError> remove_xattr(int fd, const std::string& name);

}  // namespace vorn::platform
