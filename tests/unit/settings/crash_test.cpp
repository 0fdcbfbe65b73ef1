#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "json/reader.hpp"
#include "settings/store.hpp"
#include "temp_folder.hpp"

namespace vorn::desktop::settings {
namespace {

namespace fs = std::filesystem;

// The two records the saving child alternates between: a large one, so that a
// torn or partly written file could not pass for a whole one, and a small one.
const std::string kLongLocale(6'000, 'l');

// Tells the parent through `ready` once it has loaded the store, so that the kills
// land in the saving loop rather than in the child's start.
[[noreturn]] void save_forever(const fs::path& file, const json::JsonValue& big,
                               const json::JsonValue& small, int ready) {
  auto store = SettingsStore::load(file);
  (void)!::write(ready, "r", 1);
  for (bool flip = false;; flip = !flip) (void)store->update(flip ? big : small);
}

// A kill cannot undo what reached the page cache, so the flushes play no part
// here: a memory-backed folder keeps each save short and spreads the kills over the
// whole write path (create, write, rename) instead of over fsync's waits.
fs::path fast_folder() {
  std::error_code ec;
  return fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
}

TEST(SettingsCrash, a_save_killed_at_any_point_leaves_a_whole_settings_json) {
  TempFolder dir(fast_folder());
  const auto file = dir.path() / "settings.json";
  ASSERT_TRUE(write_json_atomically(file, settings_file_text(AppSettings{})));
  const auto big = *json::parse_json_value(R"({"locale":")" + kLongLocale + R"(","theme":"dark"})");
  const auto small = *json::parse_json_value(R"({"locale":"s","theme":"light"})");
  const auto seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_us(0, 8000);
  int big_seen = 0;    // rounds that ended with the large record in place
  int small_seen = 0;  // ... with the small one
  for (int round = 0; round < 200; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) save_forever(file, big, small, ready[1]);
    ::close(ready[1]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "seed " << seed;

    const auto text = read_text(file);
    ASSERT_FALSE(text.empty()) << "round " << round << " seed " << seed;
    const auto record = read_settings_text(text);
    ASSERT_TRUE(record) << "round " << round << " seed " << seed << ": " << record.error().text();
    const bool known = record->locale == "system" || record->locale == "s" || record->locale == kLongLocale;
    ASSERT_TRUE(known) << "round " << round;
    if (record->locale == kLongLocale) ++big_seen;
    if (record->locale == "s") ++small_seen;
  }
  RecordProperty("rounds_ending_with_the_large_record", big_seen);
  RecordProperty("rounds_ending_with_the_small_record", small_seen);
}

}  // namespace
}  // namespace vorn::desktop::settings
