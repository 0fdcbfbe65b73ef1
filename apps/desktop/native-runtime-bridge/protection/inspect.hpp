#pragma once

// Inspection of one open object: its summary, and the checks of the record files
// and the install folders built on it.

#include <cstdint>
#include <string_view>

#include "protection/identities.hpp"
#include "protection/paths.hpp"
#include "protection/rules.hpp"
#include "protection/summary.hpp"

namespace vorn::protection {

// What the strict or ancestor inspection of an install folder reports.
struct FolderRecord {
  ProtectionSummary protection;
  std::uint64_t created = 0;       // nanoseconds since 1970; 0 where the file system keeps no birth time
  std::uint64_t last_written = 0;  // nanoseconds since 1970
  FileIdentity identity;
  bool ancestor = false;
};

struct FileRecord {
  ProtectionSummary protection;
  std::uint64_t size = 0;
  std::uint64_t created = 0;
  std::uint64_t last_written = 0;
  FileIdentity identity;
};

// The summary of the object of `handle`, read afresh.
[[nodiscard]] IoResult<ProtectionSummary> inspect_protection(const ObjectHandle& handle);

// The rule Private for a file (the record files).
[[nodiscard]] IoResult<void> check_private_file(const ObjectHandle& handle);

// inspect_protection whose plain failure names `path` (HomeUnprotected,
// "unreadable_acl"); a failure carrying a check code is returned as it is.
[[nodiscard]] IoResult<ProtectionSummary> inspect_at(const ObjectHandle& handle, std::string_view path);

// An install folder: with `ancestor`, only a real folder with one link; otherwise
// the install folder rule.
[[nodiscard]] IoResult<FolderRecord> inspect_install_folder(const ObjectHandle& handle, std::string_view path,
                                                            bool ancestor);
[[nodiscard]] IoResult<FileRecord> inspect_install_file(const ObjectHandle& handle, std::string_view path);
// The same for `user`, the process's user as `token_sid` read it for a check of many
// objects, and with `opened`, the status read as the handle was just opened.
[[nodiscard]] IoResult<FolderRecord> inspect_install_folder(const ObjectHandle& handle, std::string_view path,
                                                            bool ancestor, const Sid& user,
                                                            const platform::ObjectStatus* opened = nullptr);
[[nodiscard]] IoResult<FileRecord> inspect_install_file(const ObjectHandle& handle, std::string_view path,
                                                        const Sid& user,
                                                        const platform::ObjectStatus* opened = nullptr);

}  // namespace vorn::protection
