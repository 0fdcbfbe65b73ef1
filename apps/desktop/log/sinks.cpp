#include "log/sinks.hpp"

#include "platform/file_names.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <system_error>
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
    default: return Level::Trace;
  }
}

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
    : folder_(std::move(folder)), options_(std::move(options)) {
  set_formatter_(std::make_unique<LineFormatter>());
  open_active();
  if (file_.is_open()) {
    auto size = file_.size();
    if (size && *size >= options_.limit) rotate();
  }
  keep_newest_rotated(options_.kept);
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  const std::string_view line(formatted.data(), formatted.size());
  if (!file_.is_open()) open_active();
  if (!file_.is_open()) return;
  if (auto size = file_.size(); size && *size > 0 && *size + line.size() > options_.limit) {
    rotate();
    if (!file_.is_open()) return;
  }
  if (auto written = file_.append(line); !written) report("cannot write the log file", written.error());
}

void RotatingFileSink::open_active() {
  auto file = platform::AppendFile::open(folder_ / kActiveFileName);
  if (!file) {
    report("cannot open the log file", file.error());
    return;
  }
  file_ = std::move(*file);
}

void RotatingFileSink::rotate() {
  file_.close();
  keep_newest_rotated(options_.kept > 0 ? options_.kept - 1 : 0);
  const fs::path rotated = folder_ / rotated_file_name(options_.clock());
  // Neither rename replaces a file: when both names of this second are taken (a
  // third rotation within it), desktop.log stays and grows until a later second
  // frees a name, rather than losing an older file.
  std::error_code ec;
  if (fs::exists(fs::symlink_status(rotated, ec))) {
    (void)platform::rename_no_replace(rotated, fs::path(rotated.native() + ".bak"));
  }
  if (auto renamed = platform::rename_no_replace(folder_ / kActiveFileName, rotated); !renamed) {
    report("cannot rotate the log file", renamed.error());
  }
  open_active();
}

void RotatingFileSink::keep_newest_rotated(std::size_t count) {
  std::error_code ec;
  std::vector<std::string> rotated;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (is_rotated_file_name(name)) rotated.push_back(std::move(name));
  }
  if (rotated.size() <= count) return;
  std::sort(rotated.begin(), rotated.end());
  for (std::size_t i = 0; i + count < rotated.size(); ++i) fs::remove(folder_ / rotated[i], ec);
}

void RotatingFileSink::report(std::string_view what, const platform::OsError& error) {
  if (reported_) return;
  reported_ = true;
  std::fprintf(stderr, "%.*s %s: %s\n", static_cast<int>(what.size()), what.data(),
               (folder_ / kActiveFileName).c_str(), error.message().c_str());
}

}  // namespace vorn::desktop::log
