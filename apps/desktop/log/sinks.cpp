/*
 * Writes records to the active log file, rotates it by size and prunes old rotated files. Each
 * record is formatted first, so its exact length decides whether it still fits; rotation then
 * closes, renames, prunes and reopens. The base sink holds its mutex around each write, which is
 * why the members here need no lock of their own. A failed step leaves the file closed or
 * unrotated, and later records try again.
 */
#include "log/sinks.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace vorn::desktop::log {
namespace fs = std::filesystem;

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
  }
  return spdlog::level::trace;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical:
    case spdlog::level::err: return Level::Error;
    case spdlog::level::warn: return Level::Warn;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::debug: return Level::Debug;
    // Covers trace and also spdlog's "off", which has no level of its own here.
    default: return Level::Trace;
  }
}

// The views point into the message and are used only during this call; format_line returns a
// string of its own.
void LineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  const auto line =
      format_line(msg.time, from_spdlog(msg.level), std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                  std::string_view(msg.payload.data(), msg.payload.size()));
  dest.append(line.data(), line.data() + line.size());
}

std::unique_ptr<spdlog::formatter> LineFormatter::clone() const {
  return std::make_unique<LineFormatter>();
}

RotatingFileSink::RotatingFileSink(fs::path folder, RotationOptions options)
    : folder_path_(std::move(folder)), options_(std::move(options)) {
  set_formatter_(std::make_unique<LineFormatter>());
  if (auto opened = platform::FolderHandle::open(folder_path_)) {
    folder_ = std::move(*opened);
  } else {
    report("cannot open the log folder", opened.error());
    return;
  }
  open_active();
  if (file_.is_open()) {
    auto size = file_.size();
    // A file left at or over the limit by an earlier run is rotated before the first record.
    if (size && *size >= options_.limit) rotate();
  }
  // Runs even without a rotation, so a lowered `kept` or leftover files are dealt with at
  // start-up.
  keep_newest(rotated_names(), options_.kept);
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  const std::string_view line(formatted.data(), formatted.size());
  // A failed open is retried with each record, so logging resumes once the file can be opened
  // again.
  if (!file_.is_open()) open_active();
  if (!file_.is_open()) return;
  // A record that fills the file exactly still fits: with a limit of 100 and 90 bytes in the file,
  // 10 more are appended and 11 cause a rotation. When the size cannot be read, the record is
  // appended without rotating.
  if (auto size = file_.size(); size && *size > 0 && *size + line.size() > options_.limit) {
    rotate();
    if (!file_.is_open()) return;
  }
  if (auto written = file_.append(line); !written) report("cannot write the log file", written.error());
}

void RotatingFileSink::open_active() {
  if (!folder_.is_open()) return;
  auto file = folder_.open_append(kActiveFileName);
  if (!file) {
    report("cannot open the log file", file.error());
    return;
  }
  file_ = std::move(*file);
}

void RotatingFileSink::rotate() {
  const std::string rotated = rotated_file_name(options_.clock());
  // Whatever refused the rename this second (both names of the second taken, a
  // folder that denies renames) refuses it again: try once per second, not once
  // per record.
  if (rotated == failed_rotation_) return;
  // Closed only when a rename is really tried; the early return above leaves the file open for the
  // caller to append to.
  file_.close();
  if (auto renamed = rename_active(rotated); !renamed) {
    failed_rotation_ = rotated;
    report("cannot rotate the log file", renamed.error());
  } else {
    failed_rotation_.clear();
  }
  // Opens a new file after a successful rename and the old one again after a failed one, so both
  // cases go on writing.
  open_active();
}

Result<void, platform::OsError> RotatingFileSink::rename_active(const std::string& rotated) {
  // Neither rename replaces a file: when both names of this second are taken (a
  // third rotation within it), desktop.log stays and grows until a later second
  // frees a name, rather than losing an older file.
  if (auto aside = folder_.rename_child(rotated, rotated + ".bak"); !aside && aside.error().code != ENOENT) {
    return aside;
  }
  // Listed before the rename, so the new file is not among the candidates for deletion. With
  // `kept` at 3 and three older files, the two newest of them stay and the new one makes three.
  std::vector<std::string> kept = rotated_names();
  VORN_TRY_VOID(folder_.rename_child(kActiveFileName, rotated));
  // Room is made only once the new rotated file exists, so a rotation that fails
  // keeps every file it found.
  keep_newest(std::move(kept), options_.kept > 0 ? options_.kept - 1 : 0);
  return {};
}

std::vector<std::string> RotatingFileSink::rotated_names() const {
  std::vector<std::string> rotated;
  if (!folder_.is_open()) return rotated;
  auto listing = folder_.list();
  if (!listing) return rotated;
  for (auto& name : listing->names) {
    if (is_rotated_file_name(name)) rotated.push_back(std::move(name));
  }
  // Oldest first, which keep_newest relies on.
  std::sort(rotated.begin(), rotated.end());
  return rotated;
}

void RotatingFileSink::keep_newest(std::vector<std::string> rotated, std::size_t count) {
  // Adding count to i avoids an unsigned size - count that would wrap when there are fewer names
  // than count. Five names with a count of 3 lose the first two. A failed removal is ignored, and
  // the file is a candidate again next time.
  for (std::size_t i = 0; i + count < rotated.size(); ++i) (void)folder_.remove_child(rotated[i]);
}

// Goes to stderr because logging from inside a write would come back to this sink while its mutex
// is held.
void RotatingFileSink::report(std::string_view what, const platform::OsError& error) {
  if (reported_) return;
  reported_ = true;
  std::fprintf(stderr, "%.*s %s: %s\n", static_cast<int>(what.size()), what.data(),
               (folder_path_ / kActiveFileName).c_str(), error.message().c_str());
}

}  // namespace vorn::desktop::log
