#include "home/home_inspection.hpp"

#include <cstdint>
#include <optional>

#include "platform/no_follow.hpp"
#include "platform/xattr.hpp"

namespace vorn::home {

namespace {

void put_u32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

}  // namespace

IoResult<std::string> read_security_descriptor(const protection::ObjectHandle& handle) {
  if (handle.kind() == protection::ObjectKind::link) return std::unexpected(runtime::generic_refusal());
  const auto status = VORN_TRY(runtime::from_os(platform::object_status(handle.fd())));
  std::string bytes;
  put_u32(bytes, status.uid);
  put_u32(bytes, status.gid);
  put_u32(bytes, status.mode & 07777);
  for (const auto* name : {&platform::kAccessAclXattr, &platform::kDefaultAclXattr}) {
    const std::optional<std::string> acl = VORN_TRY(runtime::from_os(platform::read_xattr(handle.fd(), *name)));
    if (!acl) {
      put_u32(bytes, 0xffffffffu);
      continue;
    }
    if (acl->size() > kSecurityDescriptorLimit) return std::unexpected(runtime::generic_refusal());
    put_u32(bytes, static_cast<std::uint32_t>(acl->size()));
    bytes += *acl;
  }
  if (bytes.size() > kSecurityDescriptorLimit) return std::unexpected(runtime::generic_refusal());
  return bytes;
}

}  // namespace vorn::home
