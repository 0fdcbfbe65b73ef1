/*
 * Drives the rotating file sink over real temporary folders and checks which files exist and what
 * they hold after each write. Two times are kept apart: put stamps every record with kStart, while
 * FakeClock supplies the time that names rotated files and decides when a failed rotation may be
 * tried again. Since the record time is fixed, line_for can predict the exact text and length of
 * each line. A test moves the clock on between writes to give a rotation a free name, or leaves it
 * still to make two rotations clash.
 */
#include <gtest/gtest.h>

#include <spdlog/details/log_msg.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "log/line.hpp"
#include "log/sinks.hpp"
#include "temp_folder.hpp"

namespace vorn::desktop::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Appears in the names of rotated files as 2025-01-31_14-05-09.
const Clock::time_point kStart = sys_days{2025y / January / 31} + 14h + 5min + 9s;

// The test's clock: names rotated files; moved on by hand.
struct FakeClock {
  Clock::time_point now = kStart;
  std::function<Clock::time_point()> fn() {
    // Captures the clock by address, so moving now on is seen by a sink that already exists. The
    // clock must outlive the sink, which is why the tests declare it first.
    return [this] { return now; };
  }
};

// Must use the same time, level and target as put, or no comparison of file contents would hold.
std::string line_for(std::string_view message) {
  return format_line(kStart, Level::Info, "vorn_desktop_lib::test", message);
}

void put(RotatingFileSink& sink, std::string_view message) {
  spdlog::details::log_msg msg("vorn_desktop_lib::test", spdlog::level::info,
                               spdlog::string_view_t(message.data(), message.size()));
  // The constructor of log_msg stamps the real time; it is replaced so that the written line
  // equals line_for(message).
  msg.time = kStart;
  sink.log(msg);
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  // The order of a directory listing is unspecified; the set sorts the names so they can be
  // compared.
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

TEST(RotatingFileSink, rotates_before_a_write_would_pass_the_limit_never_splitting_a_record) {
  TempFolder dir;
  FakeClock clock;
  const auto one = line_for("first record");
  // Two records fit exactly; the third would pass the limit.
  RotatingFileSink sink(dir.path(), {.limit = 2 * one.size(), .kept = 3, .clock = clock.fn()});
  put(sink, "first record");
  // Spelled with five letters like "first", so both lines have the same length and together fill
  // the limit of 2 * one.size() exactly.
  put(sink, "secnd record");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"desktop.log"});
  put(sink, "third record");
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{"desktop.log", "desktop_2025-01-31_14-05-09.log"}));
  EXPECT_EQ(read_text(dir.path() / "desktop_2025-01-31_14-05-09.log"),
            line_for("first record") + line_for("secnd record"));
  EXPECT_EQ(read_text(dir.path() / "desktop.log"), line_for("third record"));
}

TEST(RotatingFileSink, writes_the_first_record_of_an_empty_file_even_past_the_limit) {
  TempFolder dir;
  FakeClock clock;
  RotatingFileSink sink(dir.path(), {.limit = 10, .kept = 3, .clock = clock.fn()});
  // Any line is longer than 10 bytes, but rotating an empty file would gain nothing, so the record
  // goes in whole.
  put(sink, "a record longer than the limit");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"desktop.log"});
  EXPECT_EQ(read_text(dir.path() / "desktop.log"), line_for("a record longer than the limit"));
  // The next rotation is named after the clock and so ends in 14-05-10, though the record inside
  // still says 14:05:09.
  clock.now += 1s;
  put(sink, "next");
  EXPECT_EQ(read_text(dir.path() / "desktop_2025-01-31_14-05-10.log"),
            line_for("a record longer than the limit"));
  EXPECT_EQ(read_text(dir.path() / "desktop.log"), line_for("next"));
}

TEST(RotatingFileSink, rotates_a_file_left_at_the_5_mib_limit_when_opened) {
  TempFolder dir;
  FakeClock clock;
  // 5 * 1024 * 1024 = 5,242,880 bytes, the default limit used when the options name none.
  write_text(dir.path() / "desktop.log", std::string(5'242'880, 'x'));
  RotatingFileSink sink(dir.path(), {.clock = clock.fn()});
  // No record has been put yet: opening the sink did the rotation and started an empty
  // desktop.log.
  EXPECT_EQ(fs::file_size(dir.path() / "desktop_2025-01-31_14-05-09.log"), 5'242'880u);
  EXPECT_EQ(fs::file_size(dir.path() / "desktop.log"), 0u);
}

TEST(RotatingFileSink, keeps_a_file_just_below_the_limit_until_a_record_would_pass_it) {
  TempFolder dir;
  FakeClock clock;
  const auto record = line_for("r");
  // Leaves room for exactly one record: (limit - record) + record = limit, which is still allowed.
  // The second record would pass it.
  write_text(dir.path() / "desktop.log", std::string(kFileLimit - record.size(), 'x'));
  RotatingFileSink sink(dir.path(), {.clock = clock.fn()});
  put(sink, "r");  // exactly reaches the limit
  EXPECT_EQ(fs::file_size(dir.path() / "desktop.log"), kFileLimit);
  EXPECT_EQ(names_in(dir.path()).size(), 1u);
  put(sink, "r");
  EXPECT_EQ(fs::file_size(dir.path() / "desktop_2025-01-31_14-05-09.log"), kFileLimit);
  EXPECT_EQ(read_text(dir.path() / "desktop.log"), record);
}

TEST(RotatingFileSink, keeps_the_three_newest_rotated_files_when_opened) {
  TempFolder dir;
  // The names are out of date order and the files are all written just now, so age can be told
  // from the names alone. The ones from 2022 and 2023 have to go; the .bak file and notes.txt are
  // not counted.
  for (const char* name :
       {"desktop_2024-05-01_00-00-00.log", "desktop_2023-01-01_00-00-00.log",
        "desktop_2025-01-01_00-00-00.log", "desktop_2024-12-31_23-59-59.log",
        "desktop_2022-06-15_10-00-00.log", "desktop_2020-01-01_00-00-00.log.bak", "notes.txt"}) {
    write_text(dir.path() / name, "old");
  }
  RotatingFileSink sink(dir.path());
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{"desktop.log", "desktop_2024-05-01_00-00-00.log",
                                   "desktop_2024-12-31_23-59-59.log",
                                   "desktop_2025-01-01_00-00-00.log",
                                   "desktop_2020-01-01_00-00-00.log.bak", "notes.txt"}));
}

TEST(RotatingFileSink, moves_a_same_second_rotation_aside_to_bak_and_never_deletes_it) {
  TempFolder dir;
  FakeClock clock;
  // With a limit of 1 every write to a file that already holds something asks for a rotation.
  RotatingFileSink sink(dir.path(), {.limit = 1, .kept = 3, .clock = clock.fn()});
  put(sink, "one");
  put(sink, "two");    // rotates at 14-05-09
  put(sink, "three");  // rotates at 14-05-09 again: the first rotated file becomes .bak
  EXPECT_EQ(read_text(dir.path() / "desktop_2025-01-31_14-05-09.log.bak"), line_for("one"));
  EXPECT_EQ(read_text(dir.path() / "desktop_2025-01-31_14-05-09.log"), line_for("two"));
  // Six rotations, named 14-05-10 to 14-05-15. The three newest, 13 to 15, remain, so the plain
  // 14-05-09 file is gone while its .bak stays.
  for (int i = 0; i < 6; ++i) {
    clock.now += 1s;
    put(sink, "more");
  }
  const auto names = names_in(dir.path());
  const auto rotated =
      std::count_if(names.begin(), names.end(), [](const std::string& n) { return is_rotated_file_name(n); });
  EXPECT_EQ(rotated, 3);
  EXPECT_TRUE(names.contains("desktop.log"));
  EXPECT_TRUE(names.contains("desktop_2025-01-31_14-05-09.log.bak"));
  EXPECT_TRUE(names.contains("desktop_2025-01-31_14-05-15.log"));
  // Three rotated files, desktop.log and the .bak file.
  EXPECT_EQ(names.size(), 5u);
}

TEST(RotatingFileSink, loses_no_record_when_a_third_rotation_clashes_within_the_same_second) {
  TempFolder dir;
  FakeClock clock;
  RotatingFileSink sink(dir.path(), {.limit = 1, .kept = 3, .clock = clock.fn()});
  // "two" moves "one" to the rotated name; "three" pushes that file to .bak and moves "two" there;
  // "four" finds both names taken and is appended after "three".
  for (const char* message : {"one", "two", "three", "four"}) put(sink, message);
  // Both names of 14-05-09 are taken: nothing is renamed over them and desktop.log
  // grows until a later second frees a name.
  EXPECT_EQ(read_text(dir.path() / "desktop_2025-01-31_14-05-09.log.bak"), line_for("one"));
  EXPECT_EQ(read_text(dir.path() / "desktop_2025-01-31_14-05-09.log"), line_for("two"));
  EXPECT_EQ(read_text(dir.path() / "desktop.log"), line_for("three") + line_for("four"));
  clock.now += 1s;
  // The new second has a free name, so the rotation that was held back now carries both waiting
  // records along.
  put(sink, "five");
  EXPECT_EQ(read_text(dir.path() / "desktop_2025-01-31_14-05-10.log"),
            line_for("three") + line_for("four"));
  EXPECT_EQ(read_text(dir.path() / "desktop.log"), line_for("five"));
}

TEST(RotatingFileSink, keeps_every_rotated_file_when_a_rotation_fails_and_retries_only_a_second_later) {
  TempFolder dir;
  FakeClock clock;
  const char* older[] = {"desktop_2025-01-30_00-00-01.log", "desktop_2025-01-30_00-00-02.log",
                         "desktop_2025-01-30_00-00-03.log"};
  // These three and the "taken" file make four rotated files, just the number kept, so opening the
  // sink deletes none.
  for (const char* name : older) write_text(dir.path() / name, "old");
  // Both names of 14-05-09 are taken already: this second's rotation cannot rename.
  write_text(dir.path() / "desktop_2025-01-31_14-05-09.log", "taken");
  write_text(dir.path() / "desktop_2025-01-31_14-05-09.log.bak", "taken too");
  RotatingFileSink sink(dir.path(), {.limit = 1, .kept = 4, .clock = clock.fn()});
  put(sink, "one");
  put(sink, "two");  // the rotation fails
  // Deleting old files before the rename would have cost one of them here with nothing gained.
  for (const char* name : older) EXPECT_TRUE(fs::exists(dir.path() / name)) << name;
  // Freed within the same second: no second attempt before the second is over.
  fs::remove(dir.path() / "desktop_2025-01-31_14-05-09.log.bak");
  // The name is free again, but the failed attempt was made in this same second, so the record is
  // simply appended. Otherwise each record would repeat a failing rename.
  put(sink, "three");
  EXPECT_EQ(read_text(dir.path() / "desktop.log"), line_for("one") + line_for("two") + line_for("three"));
  // A second later the rotation is tried again and succeeds. That makes five rotated files against
  // a limit of four, so the oldest is deleted.
  clock.now += 1s;
  put(sink, "four");
  EXPECT_EQ(read_text(dir.path() / "desktop_2025-01-31_14-05-10.log"),
            line_for("one") + line_for("two") + line_for("three"));
  EXPECT_EQ(read_text(dir.path() / "desktop.log"), line_for("four"));
  // Room was made only after the rename: the oldest one went, the other four stay.
  EXPECT_FALSE(fs::exists(dir.path() / older[0]));
  EXPECT_TRUE(fs::exists(dir.path() / older[1]));
  // The file that held the clashing name still has its own content: the failed attempt did not
  // overwrite it.
  EXPECT_EQ(read_text(dir.path() / "desktop_2025-01-31_14-05-09.log"), "taken");
}

}  // namespace
}  // namespace vorn::desktop::log
