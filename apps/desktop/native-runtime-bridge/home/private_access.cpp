#include "home/private_access.hpp"

#include "platform/no_follow.hpp"
#include "protection/identities.hpp"

namespace vorn::home {
namespace {

using protection::ObjectKind;
using runtime::IoError;

constexpr std::uint32_t kPrivateFolderMode = 0700;
constexpr std::uint32_t kPrivateFileMode = 0600;

}  // namespace

IoResult<bool> create_private_folder(std::string_view path) {
  auto [parent, name] = VORN_TRY(protection::open_parent_no_follow(path));
  if (auto made = platform::make_folder_at(parent.fd(), name, kPrivateFolderMode); !made) {
    const IoError error(made.error());
    if (error.kind() == runtime::ErrorKind::AlreadyExists) return false;
    return std::unexpected(error);
  }
  const ObjectHandle folder = VORN_TRY(protection::open_child_no_follow(parent, name));
  if (folder.kind() != ObjectKind::folder) return std::unexpected(runtime::generic_refusal());
  // mkdir's mode passed through the umask; the handle sets it exactly.
  VORN_TRY_VOID(runtime::from_os(platform::set_object_mode(folder.fd(), kPrivateFolderMode)));
  return true;
}

IoResult<void> set_private_owner_and_dacl(const ObjectHandle& handle) {
  if (handle.kind() == ObjectKind::link) return std::unexpected(runtime::generic_refusal());
  const protection::Sid user = VORN_TRY(protection::token_sid(protection::TokenClass::User));
  // The owner first: a change of owner clears setuid and setgid bits, and the mode
  // set after it is then the last word.
  VORN_TRY_VOID(runtime::from_os(platform::set_object_owner(handle.fd(), user.uid)));
  return set_protected_dacl(handle);
}

IoResult<platform::ScopedFd> create_private_file(const ObjectHandle& folder, std::string_view name, int flags) {
  if (folder.kind() != ObjectKind::folder || !protection::is_plain_name(name)) {
    return std::unexpected(runtime::generic_refusal());
  }
  platform::ScopedFd fd =
      VORN_TRY(runtime::from_os(platform::create_file_at(folder.fd(), std::string(name), flags, kPrivateFileMode)));
  VORN_TRY_VOID(runtime::from_os(platform::set_object_mode(fd.get(), kPrivateFileMode)));
  return fd;
}

}  // namespace vorn::home
