#pragma once

// The protection rules an object is held to, the finding that names why a rule
// failed, and the errors callers pass on. Pure functions over summaries.

#include <cstdint>
#include <optional>
#include <string_view>

#include "protection/summary.hpp"
#include "runtime_error/runtime_error.hpp"

namespace vorn::protection {

using runtime::IoError;
using runtime::IoResult;
using runtime::RuntimeCheckCode;

enum class ProtectionRule : std::uint8_t {
  Private,  // the runtime home, its "local" folder and private files
  Shared,   // the owner-only folders "cloud" and "device"
  Install,  // the install folders of the runtime and the browser engine
};

enum class PermissionFinding : std::uint8_t {
  ReparsePoint,
  HardLinks,
  DenyOrUnsupportedAce,
  WrongObjectType,
  AdministratorsOwner,
  ForeignOwner,
  ForeignAce,
  OtherLogonSession,
  CurrentLogonSession,
  EmptyDacl,
  NoUserFullControl,
  NoFullControl,
  UnprotectedDacl,
  InheritedAce,
  Policy,
  Busy,
  UnreadableAcl,
};

// The finding's text ("foreign_owner"), written as a diagnostic reason.
[[nodiscard]] runtime::FixedText finding_text(PermissionFinding finding);

// The rule predicates: success or the generic refusal.
[[nodiscard]] IoResult<void> is_private(const ProtectionSummary& summary, bool want_directory);
[[nodiscard]] IoResult<void> is_shared_folder(const ProtectionSummary& summary);
[[nodiscard]] IoResult<void> is_install_file(const ProtectionSummary& summary);
// The install folder rule of the strict (not ancestor) inspection.
[[nodiscard]] IoResult<void> is_install_folder(const ProtectionSummary& summary);

// A folder a walk passes through needs only be a real folder with one link: the
// finding when it is not (a link, more links, another type, in this order).
[[nodiscard]] std::optional<PermissionFinding> passage_finding(const ProtectionSummary& summary);

// The object would be private but for its owner, Administrators, which this
// caller cannot take over.
[[nodiscard]] bool is_admin_owned_private(const ProtectionSummary& summary);

[[nodiscard]] PermissionFinding permission_finding(const ProtectionSummary& summary, ProtectionRule rule,
                                                   bool want_directory);
// The finding of the install file rule.
[[nodiscard]] PermissionFinding install_file_finding(const ProtectionSummary& summary);

// The error for an object at `path` with `finding`: PathRedirected for a link or an
// object with more than one link, else `code`; the finding as its reason.
[[nodiscard]] IoError protection_error(const ProtectionSummary& summary, RuntimeCheckCode code, std::string_view path,
                                       PermissionFinding finding);

// The error for an object at `path` that failed `rule` (as a folder, or as a file
// when `want_directory` is false).
[[nodiscard]] IoError finding_error(const ProtectionSummary& summary, ProtectionRule rule, RuntimeCheckCode code,
                                    std::string_view path, bool want_directory = true);

// The rule Shared with a chosen object type.
[[nodiscard]] IoResult<void> check_shared_object(const ProtectionSummary& summary, bool want_directory,
                                                 std::string_view path);

// A failed open of a payload object: NotFound becomes PayloadMissing for `path`;
// any other error is returned unchanged.
[[nodiscard]] IoError payload_missing_if_absent(IoError error, std::string_view path);

}  // namespace vorn::protection
