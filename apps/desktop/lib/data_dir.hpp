#pragma once

// The data-folder rules: where `change_data_dir` may move the data home, what of it
// is copied and how, and how much it holds. The checks are pure functions over the
// paths and the facts the file system gives; the copy walks the tree through folder
// handles and never follows a link.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/file_tree.hpp"

namespace vorn::desktop {

// Checks 2 and 3: the trimmed folder in the data home's canonical form, or "choose
// a folder first" / "the new data folder must be an absolute path".
Result<std::filesystem::path, std::string> read_new_data_dir(std::string_view new_dir);

// A path's components for comparison: the root and the names, with empty and "."
// components dropped.
std::vector<std::string> path_components(const std::filesystem::path& path);

// The path with every existing leading part resolved (links followed, as the copy
// would reach it) and the rest appended as written.
std::filesystem::path resolve_real_path(const std::filesystem::path& path);

// Checks 4 to 6, each made on the paths as written and again on their resolved
// forms, so that a link cannot make the new folder look separate from the current
// one (a copy into itself would never end).
Result<void, std::string> check_new_dir_placement(const std::filesystem::path& current,
                                                  const std::filesystem::path& new_dir,
                                                  const std::filesystem::path& real_current,
                                                  const std::filesystem::path& real_new);

struct NewDirState {
  enum class Kind { missing, file, folder } kind = Kind::missing;
  std::optional<std::string> listing_error;  // the folder's listing cannot be opened
  bool has_entries = false;                  // the listing yields anything, an error entry included
};

NewDirState probe_new_dir(const std::filesystem::path& new_dir);

// Checks 7 and 8.
Result<void, std::string> check_new_dir_target(const std::filesystem::path& new_dir,
                                               const NewDirState& state);

// Checks 1 to 8 in order, with the facts read from the file system; the new folder.
Result<std::filesystem::path, std::string> check_change_data_dir(
    bool home_from_env, const std::filesystem::path& current, std::string_view new_dir);

// Whether a top-level entry of the data home stays behind. The database's
// write-ahead log is copied with the database: after a daemon that had to be killed
// it holds committed transactions. Its shared-memory index is rebuilt and never
// copied.
bool stays_behind(std::string_view name, platform::EntryKind kind);

// Creates the new folder (owner-only, also when it existed empty) and, when
// `move_data`, copies the data home into it; the number of files copied, or the
// message.
Result<std::uint64_t, std::string> copy_data_home(const std::filesystem::path& current,
                                                  const std::filesystem::path& new_dir,
                                                  bool move_data);

// The total size of the files below the folder; links are not followed, unreadable
// folders are skipped.
std::uint64_t measure_data_home(const std::filesystem::path& folder);

#ifdef VORN_TEST_HOOKS
// Makes the copy fail (EIO) on the file after `files` files have been copied; nullopt
// turns the fault off.
void inject_copy_fault_after(std::optional<std::uint64_t> files);
#endif

}  // namespace vorn::desktop
