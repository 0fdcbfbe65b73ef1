/*
 * Checks which log records are written, judged by target and level, and how records and rotated
 * file names are spelled. is_written answers from the program's own table, while lowest_level is
 * handed a small table here, so the matching rule is tested apart from the real entries. The
 * formatting functions take the time as an argument and read no clock, which lets the tests
 * compare exact text.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "log/level.hpp"
#include "log/line.hpp"

namespace vorn::desktop::log {
namespace {

using namespace std::chrono;

TEST(LevelTable, writes_own_modules_from_info_and_libraries_from_warn) {
  struct Case {
    std::string_view target;
    Level level;
    bool written;
  };
  const Case cases[] = {
      {"vorn_desktop_lib::settings", Level::Info, true},
      {"vorn_desktop_lib::daemon", Level::Debug, false},
      {"vorn_desktop_lib", Level::Info, true},
      {"vorn_desktop_lib::window::imp", Level::Info, true},
      {"hyper::client", Level::Info, false},
      {"hyper::client", Level::Warn, true},
      {"some_library", Level::Error, true},
      {"webview", Level::Info, true},
      {"webview", Level::Debug, false},
      {"vorn_fw::updater", Level::Debug, true},
      {"vorn_fw::updater::fetch", Level::Debug, true},
      {"vorn_fw::updater", Level::Trace, false},
      // A prefix only matches at a module boundary.
      {"vorn_desktop_library", Level::Info, false},
      {"webviews", Level::Info, false},
  };
  // For "vorn_desktop_library" the text "vorn_desktop_lib" is a prefix but no "::" follows, so it
  // is treated as a library and Info is dropped.
  for (const auto& c : cases) {
    EXPECT_EQ(is_written(c.target, c.level), c.written) << c.target << " " << level_name(c.level);
  }
}

TEST(LevelTable, longest_matching_entry_wins) {
  // Ordered from shortest to longest, so a search that stopped at the first match would answer
  // Error for all three targets below "a".
  const LevelEntry table[] = {{"a", Level::Error}, {"a::b", Level::Trace}, {"a::b::c", Level::Warn}};
  EXPECT_EQ(lowest_level("a::x", table, Level::Info), Level::Error);
  EXPECT_EQ(lowest_level("a::b::d", table, Level::Info), Level::Trace);
  EXPECT_EQ(lowest_level("a::b::c::e", table, Level::Info), Level::Warn);
  // No entry matches "b", so the level passed as the last argument applies.
  EXPECT_EQ(lowest_level("b", table, Level::Info), Level::Info);
}

TEST(LineFormat, writes_utc_time_padded_level_target_and_message) {
  const auto time = sys_days{2025y / January / 31} + 14h + 5min + 9s + 123ms;
  EXPECT_EQ(format_line(time, Level::Info, "vorn_desktop_lib::settings", "settings file = /x"),
            "2025-01-31T14:05:09.123Z INFO  vorn_desktop_lib::settings: settings file = /x\n");
  // Level names are padded to five characters and followed by a space, so the targets line up:
  // "WARN" gets two spaces, "ERROR" one.
  const std::pair<Level, std::string_view> levels[] = {
      {Level::Error, "ERROR "}, {Level::Warn, "WARN  "}, {Level::Info, "INFO  "},
      {Level::Debug, "DEBUG "}, {Level::Trace, "TRACE "}};
  for (const auto& [level, text] : levels) {
    // Single-digit parts check the zero padding: 7 ms becomes ".007" and March 1 becomes "03-01".
    EXPECT_EQ(format_line(sys_days{2000y / March / 1} + 7ms, level, "t", "m"),
              "2000-03-01T00:00:00.007Z " + std::string(text) + "t: m\n");
  }
}

TEST(LineFormat, keeps_every_record_on_one_line_by_escaping_control_characters) {
  const auto time = sys_days{2025y / January / 31};
  // Written raw, the line break in the third case would start a second line that looks like a
  // genuine record. The case with a nul gives its length of 15, since a view made from the literal
  // alone would end at the nul.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a\nb", "a\\nb"},
      {"a\rb", "a\\rb"},
      {"a\r\n2025-01-31T00:00:00.000Z INFO  vorn_desktop_lib: forged", "a\\r\\n2025-01-31T00:00:00.000Z INFO  vorn_desktop_lib: forged"},
      {"tab\there", "tab\\there"},
      {std::string_view("nul\0bell\a\x1b[31m\x1f", 15), "nul\\x00bell\\x07\\x1b[31m\\x1f"},
      {"C:\\path \x7f caf\xc3\xa9", "C:\\path \x7f caf\xc3\xa9"},  // backslashes, DEL and UTF-8 unchanged
  };
  for (const auto& [message, written] : cases) {
    EXPECT_EQ(format_line(time, Level::Warn, "webview", message),
              "2025-01-31T00:00:00.000Z WARN  webview: " + std::string(written) + "\n")
        << message;
  }
}

TEST(LineFormat, names_rotated_files_by_utc_second) {
  // The fraction is cut off, not rounded: 9.999 s still gives 09.
  const auto time = sys_days{2025y / January / 31} + 14h + 5min + 9s + 999ms;
  EXPECT_EQ(rotated_file_name(time), "desktop_2025-01-31_14-05-09.log");
  EXPECT_TRUE(is_rotated_file_name("desktop_2025-01-31_14-05-09.log"));
  // Near misses: a missing time, a suffix, a short second, a capital, a "T" separator, another
  // extension and a letter among the digits. The whole name has to match, not just its start.
  for (std::string_view name : {"desktop.log", "desktop_2025-01-31_14-05-09.log.bak",
                                "desktop_2025-01-31_14-05-9.log", "Desktop_2025-01-31_14-05-09.log",
                                "desktop_2025-01-31T14-05-09.log", "desktop_2025-01-31_14-05-09.txt",
                                "desktop_2025-0a-31_14-05-09.log"}) {
    EXPECT_FALSE(is_rotated_file_name(name)) << name;
  }
}

}  // namespace
}  // namespace vorn::desktop::log
