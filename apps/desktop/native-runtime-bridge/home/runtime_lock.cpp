/*
 * Opens the lock file beneath a held folder, checks that it is private and takes the exclusive
 * lock without waiting. A handle from either opening function is moved into lock_file_exclusive,
 * and the RuntimeLock then owns it, so dropping that object gives up the lock.
 */
#include "home/runtime_lock.hpp"

#include <fcntl.h>

#include "platform/file_lock.hpp"
#include "platform/no_follow.hpp"
#include "protection/inspect.hpp"
#include "protection/rules.hpp"

namespace vorn::home {
namespace {

using protection::ObjectKind;

constexpr const char* kLockFileName = "runtime.lock";

}  // namespace

IoResult<ObjectHandle> open_runtime_lock_file(const HeldFolder& folder) {
  platform::ScopedFd fd =
      VORN_TRY(runtime::from_os(platform::open_or_create_file_at(folder.handle.fd(), kLockFileName, O_RDWR, 0600)));
  ObjectHandle file(std::move(fd), ObjectKind::file);
  // The file may have existed already, so it is checked even when this call could have created it.
  VORN_TRY_VOID(protection::check_private_file(file));
  return file;
}

IoResult<ObjectHandle> check_runtime_lock_file(const HeldFolder& folder) {
  const ObjectHandle found = VORN_TRY(protection::open_child_no_follow(folder.handle, kLockFileName));
  const protection::ProtectionSummary summary = VORN_TRY(protection::inspect_protection(found));
  VORN_TRY_VOID(protection::is_private(summary, false));
  platform::ScopedFd fd = VORN_TRY(protection::reopen(found, O_RDWR));
  return ObjectHandle(std::move(fd), ObjectKind::file);
}

IoResult<RuntimeLock> lock_file_exclusive(ObjectHandle file) {
  VORN_TRY_VOID(runtime::from_os(platform::lock_exclusive_now(file.fd())));
  return RuntimeLock{std::move(file)};
}

}  // namespace vorn::home
