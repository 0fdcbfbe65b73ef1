#pragma once

// Files: owner-only folders, whole-file reads, appending writers and atomic
// replacement. The calls report operating-system errors as values and decide
// nothing; the callers hold the rules.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vorn::platform {

// An operating-system error code (errno on Linux).
struct OsError {
  int code = 0;

  // The system's text for the code and the code itself, as in
  // "Permission denied (os error 13)".
  [[nodiscard]] std::string message() const;

  friend bool operator==(const OsError&, const OsError&) = default;
};

// The error of the last failed call on this thread.
[[nodiscard]] OsError last_os_error();

// Creates a folder and any missing ancestors. Folders made here are owner-only
// (0700) whatever the umask; folders that exist already are left as they are.
Result<void, OsError> create_private_folders(const std::filesystem::path& folder);

// Reads a whole regular file. Anything else (a folder, a FIFO, a device) is refused
// without blocking on it.
Result<std::string, OsError> read_regular_file(const std::filesystem::path& file);

// Removes the file `file` names (a link itself, never its target); a folder is
// refused.
Result<void, OsError> remove_file(const std::filesystem::path& file);

// Replaces `target` with a file holding exactly `bytes`, so that a reader, or the
// disk after a crash or power loss, sees either the old file or the new one whole.
// The bytes go to `temp` (a sibling of `target`; a leftover of that name is removed
// first, never followed), which is created owner-only (0600) and given `mode`,
// flushed to disk, renamed over the target; then the folder is flushed so the
// rename itself survives a crash. On failure `temp` is removed and the target is
// untouched.
Result<void, OsError> replace_file_atomically(const std::filesystem::path& target,
                                              const std::filesystem::path& temp,
                                              std::string_view bytes, unsigned mode = 0600);

// An open file that is only appended to. Closed when the owner goes.
class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile();
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Takes ownership of a descriptor already opened for appending.
  static AppendFile adopt(int fd) { return AppendFile(fd); }

  [[nodiscard]] bool is_open() const { return fd_ >= 0; }
  // The file's current size on disk (other writers' appends included).
  Result<std::uint64_t, OsError> size() const;
  // Writes all of `bytes` at the end of the file.
  Result<void, OsError> append(std::string_view bytes);
  void close();

 private:
  explicit AppendFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace vorn::platform
