/*
 * Turns an open handle into a protection summary and applies the record-file and install-folder
 * rules to it. The object's status and, unless it is a link, its ACL attributes are gathered into
 * one set of facts, which `summarize_posix` condenses for the current user. Each check runs
 * through that one path; they differ in the rule applied and in how a refusal is worded. The short
 * install checks read the user themselves and pass it to the long ones, which a caller with many
 * objects can call directly. Nothing is kept between calls.
 */
#include "protection/inspect.hpp"

#include <optional>

#include "platform/no_follow.hpp"
#include "platform/xattr.hpp"
#include "protection/identities.hpp"

namespace vorn::protection {
namespace {

// The status travels with the summary so that the install records take size, times and identity
// from the same reading that was judged.
struct Inspected {
  ProtectionSummary summary;
  platform::ObjectStatus status;
};

// With `opened` the mode, owner and link count are those of the moment the handle was opened,
// while the ACLs are still read now.
IoResult<Inspected> inspect(const ObjectHandle& handle, const Sid& user, const platform::ObjectStatus* opened) {
  const auto status = opened ? *opened : VORN_TRY(runtime::from_os(platform::object_status(handle.fd())));
  PosixObjectFacts facts;
  facts.directory = status.type == platform::ObjectType::directory;
  facts.symlink = status.type == platform::ObjectType::symlink;
  // A FIFO, socket or device stops here, before any ACL is read.
  if (!facts.directory && !facts.symlink && status.type != platform::ObjectType::regular) {
    return std::unexpected(runtime::generic_refusal());  // an unexpected object type
  }
  facts.mode = status.mode;
  facts.uid = status.uid;
  facts.gid = status.gid;
  facts.links = status.links;
  // A link has no ACL of its own; its finding is that it is a link.
  if (!facts.symlink) {
    // Folders and regular files have separate readers of the same signature; the folder one also
    // serves the default ACL below, which only folders carry.
    const auto read = facts.directory ? platform::read_folder_xattr : platform::read_xattr;
    facts.access_acl = VORN_TRY(runtime::from_os(read(handle.fd(), platform::kAccessAclXattr)));
    if (facts.directory) {
      facts.default_acl = VORN_TRY(runtime::from_os(read(handle.fd(), platform::kDefaultAclXattr)));
    }
  }
  // The user's ids were read by `token_sid`, all equal: the effective one is `user.uid`.
  ProtectionSummary summary = VORN_TRY(summarize_posix(facts, user.uid, user.uid == 0));
  return Inspected{std::move(summary), status};
}

IoResult<Inspected> inspect(const ObjectHandle& handle) {
  return inspect(handle, VORN_TRY(token_sid(TokenClass::User)), nullptr);
}

}  // namespace

IoResult<ProtectionSummary> inspect_protection(const ObjectHandle& handle) {
  Inspected inspected = VORN_TRY(inspect(handle));
  return std::move(inspected.summary);
}

IoResult<void> check_private_file(const ObjectHandle& handle) {
  const ProtectionSummary summary = VORN_TRY(inspect_protection(handle));
  if (is_private(summary, false)) return {};
  // The finding is worked out only for a refusal. The error carries that reason but no path, since
  // this check is given none.
  return std::unexpected(runtime::with_reason(
      runtime::generic_refusal(), finding_text(permission_finding(summary, ProtectionRule::Private, false))));
}

IoResult<ProtectionSummary> inspect_at(const ObjectHandle& handle, std::string_view path) {
  auto summary = inspect_protection(handle);
  // A carried check code already says what went wrong, so replacing it would lose detail; a plain
  // failure, such as an ACL that could not be read, gains the path here.
  if (summary || runtime::carried_check_error(summary.error())) return summary;
  return std::unexpected(runtime::with_reason(runtime::runtime_error(RuntimeCheckCode::HomeUnprotected, path),
                                              finding_text(PermissionFinding::UnreadableAcl)));
}

IoResult<FolderRecord> inspect_install_folder(const ObjectHandle& handle, std::string_view path, bool ancestor) {
  return inspect_install_folder(handle, path, ancestor, VORN_TRY(token_sid(TokenClass::User)));
}

IoResult<FolderRecord> inspect_install_folder(const ObjectHandle& handle, std::string_view path, bool ancestor,
                                              const Sid& user, const platform::ObjectStatus* opened) {
  Inspected in = VORN_TRY(inspect(handle, user, opened));
  const ProtectionSummary& s = in.summary;
  std::optional<PermissionFinding> failed;
  // `passage_finding` yields a finding or nothing, so it decides and explains in one call. The
  // install rule decides first and asks for its finding only after a refusal.
  if (ancestor) {
    failed = passage_finding(s);
  } else if (!is_install_folder(s)) {
    failed = permission_finding(s, ProtectionRule::Install, true);
  }
  if (failed) return std::unexpected(protection_error(s, RuntimeCheckCode::InstallUnprotected, path, *failed));
  // `s` refers to the summary moved out here, so it must not be used from this line on.
  return FolderRecord{std::move(in.summary), in.status.created_ns.value_or(0), in.status.modified_ns,
                      FileIdentity{in.status.device, in.status.inode}, ancestor};
}

IoResult<FileRecord> inspect_install_file(const ObjectHandle& handle, std::string_view path) {
  return inspect_install_file(handle, path, VORN_TRY(token_sid(TokenClass::User)));
}

IoResult<FileRecord> inspect_install_file(const ObjectHandle& handle, std::string_view path, const Sid& user,
                                          const platform::ObjectStatus* opened) {
  Inspected in = VORN_TRY(inspect(handle, user, opened));
  if (!is_install_file(in.summary)) {
    return std::unexpected(
        protection_error(in.summary, RuntimeCheckCode::InstallUnprotected, path, install_file_finding(in.summary)));
  }
  // A missing birth time is recorded as 0, so 0 means unknown and not 1970.
  return FileRecord{std::move(in.summary), in.status.size, in.status.created_ns.value_or(0), in.status.modified_ns,
                    FileIdentity{in.status.device, in.status.inode}};
}

}  // namespace vorn::protection
