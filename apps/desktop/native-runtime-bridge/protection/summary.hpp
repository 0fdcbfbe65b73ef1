#pragma once

// What the system says about one open object, reduced to the facts the protection
// rules judge: owner, access entries, links and type. The summary is a snapshot.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime_error/runtime_error.hpp"

namespace vorn::protection {

using runtime::IoResult;

// Who an owner or an access entry names. The numbers order the classes.
enum class PrincipalClass : std::uint8_t {
  CurrentUser = 0,
  LogonSession = 1,
  LocalSystem = 2,
  Administrators = 3,
  TrustedInstaller = 4,
  Other = 5,
};

enum class EntryKind : std::uint8_t { Allowed = 0, Denied = 1, Unsupported = 2 };

// Entry flags (the Windows ACE flags byte).
inline constexpr std::uint8_t kObjectInherit = 0x01;
inline constexpr std::uint8_t kContainerInherit = 0x02;
inline constexpr std::uint8_t kInheritOnly = 0x08;
inline constexpr std::uint8_t kInherited = 0x10;

struct AccessEntrySummary {
  // The entry's principal, kept only for entries a repair may keep (a Windows
  // application-package or capability grant, an Everyone denial).
  std::optional<std::vector<std::uint8_t>> sid;
  std::uint32_t mask = 0;  // as stored: Windows access rights, or permission bits 0-7 on Linux
  bool inherited = false;
  bool inherit_only = false;
  bool full_control = false;
  bool write_capable = false;
  bool control_capable = false;  // may change the object's protection, or remove others' entries
  bool logon_session_form = false;
  EntryKind kind = EntryKind::Allowed;
  PrincipalClass principal_class = PrincipalClass::Other;
  std::uint8_t ace_flags = 0;

  friend bool operator==(const AccessEntrySummary&, const AccessEntrySummary&) = default;
};

struct ProtectionSummary {
  std::vector<AccessEntrySummary> entries;
  std::uint32_t links = 1;
  bool caller_is_admin = false;
  bool dacl_protected = true;
  bool reparse_point = false;
  bool directory = false;
  PrincipalClass owner_class = PrincipalClass::CurrentUser;
  PrincipalClass token_owner_class = PrincipalClass::CurrentUser;
  std::uint8_t acl_revision = 2;
  // Shapes the platform recognises for the home rules. mkdir_shape: a folder as
  // made by hand, which may be protected in place (ours, no extended ACL entry, no
  // setuid, setgid or sticky bit, owner rwx, group and other without write).
  // owner_only: nobody but the owner has any access (ours, no group or other bit,
  // no extended ACL entry).
  bool mkdir_shape = false;
  bool owner_only = false;

  friend bool operator==(const ProtectionSummary&, const ProtectionSummary&) = default;
};

// The facts a Linux inspection gathers: the object's status and its ACL xattrs
// (system.posix_acl_access and, for a folder, system.posix_acl_default), absent when
// the object has none.
struct PosixObjectFacts {
  bool directory = false;
  bool symlink = false;
  std::uint32_t mode = 0;  // 07777
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint64_t links = 1;
  std::optional<std::string> access_acl;
  std::optional<std::string> default_acl;
};

// The summary of `facts` for the current user `current_uid`. Every grant is
// reported as it is; root's implicit access is no entry. An ACL that does not
// decode gets the generic refusal.
[[nodiscard]] IoResult<ProtectionSummary> summarize_posix(const PosixObjectFacts& facts, std::uint32_t current_uid,
                                                          bool caller_is_admin);

}  // namespace vorn::protection
