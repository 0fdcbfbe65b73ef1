#pragma once

// Where records go: the rotating desktop.log of the log folder, or standard output.
// Both are spdlog sinks that write each record as one line in the program's format.

#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "log/level.hpp"
#include "log/line.hpp"
#include "platform/file_tree.hpp"
#include "platform/files.hpp"

namespace vorn::desktop::log {

[[nodiscard]] spdlog::level::level_enum to_spdlog(Level level);
[[nodiscard]] Level from_spdlog(spdlog::level::level_enum level);

// Formats a record whose logger name is its target as format_line does.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  [[nodiscard]] std::unique_ptr<spdlog::formatter> clone() const override;
};

inline constexpr std::uint64_t kFileLimit = 5'242'880;
inline constexpr std::size_t kRotatedFilesKept = 3;

struct RotationOptions {
  std::uint64_t limit = kFileLimit;
  std::size_t kept = kRotatedFilesKept;
  // Names the rotated files; the records carry their own times.
  std::function<Clock::time_point()> clock = [] { return Clock::now(); };
};

// desktop.log in a folder, rotated before a write would take it past the limit.
// The folder is opened once and every later step works relative to that handle, and
// desktop.log is never opened through a link: a link or a renamed folder swapped in
// later cannot send the records elsewhere.
//
// Rotation renames desktop.log to desktop_<UTC time>.log (an older file of that name
// moves aside to the same name plus ".bak", which no longer counts as rotated and is
// never deleted) and then keeps at most `kept` rotated files, the newest by name;
// nothing is deleted unless the rename succeeded. A record is never split between
// files; the first record of an empty file is written even when it alone passes the
// limit. Failures never stop the program: a file that cannot be opened or written
// loses those records; a rotation that fails keeps appending to the old file and is
// not tried again within the same second; the first failure is reported on stderr.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RotatingFileSink(std::filesystem::path folder, RotationOptions options = {});

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  void open_active();
  void rotate();
  Result<void, platform::OsError> rename_active(const std::string& rotated);
  [[nodiscard]] std::vector<std::string> rotated_names() const;
  void keep_newest(std::vector<std::string> rotated, std::size_t count);
  void report(std::string_view what, const platform::OsError& error);

  std::filesystem::path folder_path_;  // for messages only
  platform::FolderHandle folder_;
  RotationOptions options_;
  platform::AppendFile file_;
  std::string failed_rotation_;  // the rotated name of a rotation that failed
  bool reported_ = false;
};

}  // namespace vorn::desktop::log
