/*
 * Creates, opens and judges owner-only files and folders through descriptors, and maps what the
 * protection layer finds onto FileAclReport. A check runs from check_regular_file_handle or a
 * create call into check_file_owner_and_acl, which hands the report of read_file_acl to
 * is_owner_only. Creation makes the object, narrows its access and then checks it, in that order
 * and through the descriptor it got. Descriptors passed in stay the caller's, and no state is kept
 * between calls.
 */
#include <fcntl.h>

#include <algorithm>
#include <string_view>

#include "platform/file_io.hpp"
#include "platform/no_follow.hpp"
#include "platform/xattr.hpp"
#include "protection/identities.hpp"
#include "protection/inspect.hpp"
#include "protection/owner_only.hpp"
#include "recovery_file/private_file.hpp"

namespace vorn::desktop::recovery_file {
namespace {

namespace sys = vorn::platform;
using protection::ObjectHandle;
using protection::ObjectKind;
using protection::PrincipalClass;

std::unexpected<std::string> refuse(std::string_view sentence) { return std::unexpected(std::string(sentence)); }

// Principals without a case of their own become `other`, which is_owner_only counts as neither
// user nor system, so one such entry is enough to refuse the object.
AcePrincipal principal_of(PrincipalClass cls) {
  switch (cls) {
    case PrincipalClass::CurrentUser: return AcePrincipal::current_user;
    case PrincipalClass::LocalSystem: return AcePrincipal::local_system;
    case PrincipalClass::Administrators: return AcePrincipal::administrators;
    default: return AcePrincipal::other;
  }
}

// A handle of its own on the object of `fd`, for the protection layer's work.
FileResult<ObjectHandle> own_handle(int fd, ObjectKind kind, std::string_view failure) {
  // ObjectHandle takes ownership of the descriptor it is given, so it gets a duplicate; closing
  // that leaves the caller's `fd` open.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return refuse(failure);
  return ObjectHandle(sys::ScopedFd(copy), kind);
}

// FIFOs, sockets and devices come out as `file` too, so this kind does not prove a regular file;
// check_regular_file_handle tests the type itself.
ObjectKind kind_of(sys::ObjectType type) {
  if (type == sys::ObjectType::directory) return ObjectKind::folder;
  return type == sys::ObjectType::symlink ? ObjectKind::link : ObjectKind::file;
}

FileResult<sys::ScopedFd> open_private_folder_at(int parent, const std::string& name) {
  auto handle = sys::open_handle_at(parent, name, false);
  if (!handle) return refuse("private folder cannot be opened");
  const auto status = sys::object_status(handle->get());
  if (!status) return refuse("private folder cannot be inspected");
  if (status->type != sys::ObjectType::directory) return refuse("private folder is not a directory");
  // Reopened from the handle whose type was just tested, not by name, so a folder swapped in under
  // the same name meanwhile is not what gets opened.
  auto folder = protection::reopen(ObjectHandle(std::move(*handle), ObjectKind::folder), O_RDONLY | O_DIRECTORY);
  if (!folder) return refuse("private folder cannot be opened");
  return std::move(*folder);
}

// Owner-only through the descriptor, so a default ACL of the parent never widens it.
// A failure here is left to the check that follows, which then refuses the object.
void make_owner_only(int fd, ObjectKind kind) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return;
  (void)protection::set_protected_dacl(ObjectHandle(sys::ScopedFd(copy), kind));
}

}  // namespace

FileResult<std::string> current_user_sid() {
  const auto user = protection::token_sid(protection::TokenClass::User);
  if (!user) return refuse("the current Windows user could not be identified");
  return protection::sid_to_string(*user);
}

FileResult<FileAclReport> read_file_acl(int fd) {
  // Called for its failure alone: without a known current user the report's owner and principal
  // classes would mean nothing.
  VORN_TRY_VOID(current_user_sid());
  const auto status = sys::object_status(fd);
  if (!status) return refuse("the selected recovery file identity cannot be inspected");
  const ObjectKind kind = kind_of(status->type);
  // A link has no ACL of its own; a FIFO or device is refused by the inspection.
  if (kind != ObjectKind::link) {
    // Linux keeps a default ACL on directories only, so that attribute is asked of folders alone.
    const bool readable = sys::read_xattr(fd, sys::kAccessAclXattr).has_value() &&
                          (kind != ObjectKind::folder || sys::read_xattr(fd, sys::kDefaultAclXattr).has_value());
    if (!readable) return refuse("the selected recovery file ACL cannot be inspected");
  }
  constexpr std::string_view kUnreadable = "the selected recovery file ACL cannot be read";
  const ObjectHandle handle = VORN_TRY(own_handle(fd, kind, kUnreadable));
  const auto summary = protection::inspect_protection(handle);
  if (!summary) return refuse(kUnreadable);

  FileAclReport report;
  for (const auto& entry : summary->entries) {
    // Filled by position: the first three fields are all bools, so a changed order in AceSummary
    // would still compile and swap their meanings.
    report.aces.push_back({entry.kind == protection::EntryKind::Allowed, entry.inherited,
                           entry.full_control, principal_of(entry.principal_class)});
  }
  // Clamped, not just cut to 32 bits: a count of 0x100000001 would otherwise become 1 and pass the
  // single-link rule, while here it becomes 0xFFFFFFFF and fails.
  report.link_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(status->links, 0xFFFFFFFFu));
  report.owner_is_current_user = summary->owner_class == PrincipalClass::CurrentUser;
  report.owner_is_administrators = summary->owner_class == PrincipalClass::Administrators;
  report.dacl_protected = summary->dacl_protected;
  report.reparse_point = summary->reparse_point;
  report.directory = summary->directory;
  return report;
}

FileResult<void> check_file_owner_and_acl(int fd) {
  const FileAclReport report = VORN_TRY(read_file_acl(fd));
  if (!is_owner_only(report)) return refuse("the selected recovery file has an unsafe Windows owner or ACL");
  return {};
}

FileResult<void> check_regular_file_handle(int fd) {
  const auto status = sys::object_status(fd);
  if (!status) return refuse("the selected recovery file cannot be inspected safely");
  // The type must be tested here because the owner and ACL check accepts folders as well, and
  // skips the link count for them.
  if (status->type != sys::ObjectType::regular) return refuse("the selected recovery file is not a safe regular file");
  return check_file_owner_and_acl(fd);
}

FileResult<sys::ScopedFd> create_private_file_at(int parent, const std::string& name, bool folder) {
  if (folder) {
    if (!sys::make_folder_at(parent, name, 0700)) return refuse("the private folder could not be created");
    sys::ScopedFd made = VORN_TRY(open_private_folder_at(parent, name));
    make_owner_only(made.get(), ObjectKind::folder);
    VORN_TRY_VOID(check_file_owner_and_acl(made.get()));  // a failing folder stays
    return made;
  }
  auto made = sys::create_file_at(parent, name, O_RDWR, 0600);
  if (!made) return refuse("the recovery file could not be created safely");
  make_owner_only(made->get(), ObjectKind::file);
  // The check's own sentence is what the caller gets; the outcome of closing and removing the file
  // does not change it.
  if (auto checked = check_file_owner_and_acl(made->get()); !checked) {
    (void)made->close();
    (void)sys::remove_file_at(parent, name);
    return std::unexpected(std::move(checked).error());
  }
  return std::move(*made);
}

FileResult<sys::ScopedFd> create_private_file(const std::filesystem::path& path, bool folder) {
  // With AT_FDCWD an absolute path stands by itself and a relative one starts at the working
  // directory.
  return create_private_file_at(AT_FDCWD, path.native(), folder);
}

FileResult<sys::ScopedFd> open_private_folder(const std::filesystem::path& path) {
  return open_private_folder_at(AT_FDCWD, path.native());
}

Result<std::size_t, sys::OsError> read_to_end_limited(int fd, SecretBytes& into, std::size_t limit) {
  constexpr std::size_t kStep = 4096;
  // Bytes already in `into` are kept: reads land behind them, and `start` is not part of the
  // returned count.
  const std::size_t start = into.size();
  std::size_t total = 0;
  while (total < limit) {
    // With a limit of 67 and a file of 65 bytes, the first round has room for 67 and gets 65 if
    // the read is not cut short; the second has room for 2 and gets 0, which ends the loop.
    const std::size_t room = std::min(limit - total, kStep);
    into.resize(start + total + room);
    const auto got = sys::read_some(fd, into.mutable_bytes().subspan(start + total, room));
    if (!got) {
      // On a failure the bytes read so far stay in `into`; just the unfilled room is cut off.
      into.resize(start + total);
      return std::unexpected(got.error());
    }
    if (*got == 0) break;
    total += *got;
  }
  // The last round may have grown the buffer beyond what was read; in the example above it shrinks
  // from 67 back to 65.
  into.resize(start + total);
  return total;
}

}  // namespace vorn::desktop::recovery_file
