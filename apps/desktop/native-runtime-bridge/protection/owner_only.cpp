#include "protection/owner_only.hpp"

#include "platform/no_follow.hpp"
#include "platform/xattr.hpp"

namespace vorn::protection {
namespace {

constexpr std::uint32_t kPrivateFolderMode = 0700;
constexpr std::uint32_t kPrivateFileMode = 0600;

}  // namespace

// The mode first: it cuts every ACL grant but the owner's through the mask, so the
// object is never more open than before while the ACLs go. Removing them may leave
// the group bits of the old mask, so the mode is set again and read back through
// the handle, which proves the change reached the handle's own object.
runtime::IoResult<void> set_protected_dacl(const ObjectHandle& handle) {
  if (handle.kind() == ObjectKind::link) return std::unexpected(runtime::generic_refusal());
  const std::uint32_t mode = handle.kind() == ObjectKind::folder ? kPrivateFolderMode : kPrivateFileMode;
  VORN_TRY_VOID(runtime::from_os(platform::set_object_mode(handle.fd(), mode)));
  VORN_TRY_VOID(runtime::from_os(platform::remove_xattr(handle.fd(), platform::kAccessAclXattr)));
  if (handle.kind() == ObjectKind::folder) {
    VORN_TRY_VOID(runtime::from_os(platform::remove_xattr(handle.fd(), platform::kDefaultAclXattr)));
  }
  VORN_TRY_VOID(runtime::from_os(platform::set_object_mode(handle.fd(), mode)));
  const auto status = VORN_TRY(runtime::from_os(platform::object_status(handle.fd())));
  if (status.mode != mode) return std::unexpected(runtime::generic_refusal());
  return {};
}

}  // namespace vorn::protection
