#pragma once

// Folders the runtime verifies but does not own (the installed payload, the
// browser engine, the desktop release files). A VerifiedFolder is opened level by
// level from "/" and keeps a handle and an inspection record for every level and
// for every sub-folder and file registered below it. Re-checks open each object
// afresh by path and compare both the fresh and the held handle with the record, so
// an object changed, or another object put in its place, is caught; the snapshot
// check also proves that the registered folders hold nothing else.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "protection/inspect.hpp"
#include "protection/paths.hpp"
#include "runtime_error/runtime_error.hpp"

namespace vorn::protection {

struct VerifiedLevel {
  std::string path;
  ObjectHandle handle;
  FolderRecord record;
};

struct VerifiedFile {
  ObjectHandle handle;  // borrowed by callers while the folder lives, never closed by them
  FileRecord record;
};

// Relative paths below the root: names joined by "/", none empty, "." or "..".
struct VerifiedFolder {
  std::string root;
  std::vector<VerifiedLevel> levels;              // "/" first, `root` last
  std::map<std::string, VerifiedLevel> folders;  // registered sub-folders by relative path
  std::map<std::string, VerifiedFile> files;     // registered files by relative path
};

enum class DifferenceKind : std::uint8_t {
  Missing,     // an entry the records expect is not on disk
  Unexpected,  // an entry on disk that no record expects
};

struct SnapshotDifference {
  DifferenceKind kind = DifferenceKind::Missing;
  std::string name;  // within its folder

  friend bool operator==(const SnapshotDifference&, const SnapshotDifference&) = default;
};

// The smallest expected name not listed, else the smallest listed name not
// expected, else nothing. Names are compared exactly, byte for byte.
[[nodiscard]] std::optional<SnapshotDifference> find_unshared_entry(const std::set<std::string>& listed,
                                                                    const std::set<std::string>& expected);

// The same file, unchanged: identity, protection, size and both times.
[[nodiscard]] bool full_file_match(const FileRecord& now, const FileRecord& recorded);

// Opens `path` (canonical) level by level. The levels above the last component of
// `root` (a leading part of `path`, component by component) need only be real
// folders with one link; `root` and the levels below it pass the install folder
// rule. Without a root every level is inspected strictly.
[[nodiscard]] IoResult<VerifiedFolder> open_beneath(std::string_view path, std::optional<std::string_view> root);

// Registers the sub-folder `rel` and every folder above it not yet registered. A
// failure keeps what was registered before it.
[[nodiscard]] IoResult<void> add_folder(VerifiedFolder& folder, std::string_view rel);
// Re-checks the levels, then every folder of `rel` (all registered) in full.
[[nodiscard]] IoResult<void> recheck_folder(const VerifiedFolder& folder, std::string_view rel);

// Registers the file `rel` (and its folders) for reading; a file registered already
// is left as it is.
[[nodiscard]] IoResult<void> add_file(VerifiedFolder& folder, std::string_view rel);
// Registers the file `name` directly in the root for reading and running; a name
// registered already is refused.
[[nodiscard]] IoResult<void> add_executable(VerifiedFolder& folder, std::string_view name);

[[nodiscard]] IoResult<const VerifiedFile*> find_file(const VerifiedFolder& folder, std::string_view rel);
// Re-checks the levels and the registered top-level file `name` in full.
[[nodiscard]] IoResult<void> recheck_file(const VerifiedFolder& folder, std::string_view name);
// A fresh record of the registered file, taken through its held handle.
[[nodiscard]] IoResult<FileRecord> current_file_record(const VerifiedFolder& folder, std::string_view rel);
[[nodiscard]] IoResult<FileIdentity> recorded_file_identity(const VerifiedFolder& folder, std::string_view rel);

// The full snapshot check: every level, every registered folder's listing (which
// must name exactly the registered entries), every registered folder and file. On a
// listing mismatch the difference is stored in `difference` when given.
[[nodiscard]] IoResult<void> walk_folder_snapshot(const VerifiedFolder& folder,
                                                  std::optional<SnapshotDifference>* difference);
[[nodiscard]] IoResult<void> verify_snapshot(const VerifiedFolder& folder);

struct SnapshotFailure {
  IoError error;
  std::optional<SnapshotDifference> difference;  // none when the listings matched
};
[[nodiscard]] Result<void, SnapshotFailure> verify_snapshot_detailed(const VerifiedFolder& folder);

}  // namespace vorn::protection
