/*
 * Checks how the settings store loads, changes and saves its file, and where that file lives.
 * `load` turns whatever it finds into a record without writing, `update` merges a public patch,
 * and `change` lets a writer compute the next record; both save before the new record counts. Most
 * tests compare the snapshot, the file's text and the captured log after such a step. A file that
 * could not be read is kept aside at the first save, and a failed save leaves the old record in
 * force. The last test sets environment variables to check the choice of folder.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "capture_log.hpp"
#include "json/reader.hpp"
#include "scoped_env.hpp"
#include "settings/location.hpp"
#include "settings/store.hpp"
#include "temp_folder.hpp"

namespace vorn::desktop::settings {
namespace {

namespace fs = std::filesystem;

// Reports bad JSON as a test failure and then gives a default value, so the caller never
// dereferences an empty result.
json::JsonValue parse(std::string_view text) {
  auto value = json::parse_json_value(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::JsonValue();
}

// Uses `lstat`, so a link would be described by itself and not by its target. The mask 07777
// removes the file type and leaves the permission bits.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

const std::string kDefaultText = settings_file_text(AppSettings{});

// The settings folder below `dir` does not exist until `put` or a save creates it, so a test
// without `put` starts with both folder and file missing.
class SettingsStoreTest : public testing::Test {
 protected:
  TempFolder dir;
  fs::path file = dir.path() / "com.vorn.desktop" / "settings.json";

  void put(const std::string& text) {
    fs::create_directories(file.parent_path());
    write_text(file, text);
  }
};

TEST_F(SettingsStoreTest, loads_missing_blank_and_non_utf8_files_as_defaults_silently) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"missing", std::nullopt},
      {"line feed and spaces", "\n   \n"},
      {"Unicode white space", "\xe2\x80\x83\t\xc2\xa0"},
      {"not UTF-8", "{\"locale\":\"\xff\"}"},
      {"empty object", "{}"},
  };
  for (const auto& [name, text] : cases) {
    std::error_code ec;
    // Clears what the previous case left, so that "missing" does not depend on its place in the
    // list.
    fs::remove(file, ec);
    if (text) put(*text);
    CapturedLog log;
    auto store = SettingsStore::load(file);
    EXPECT_EQ(store->snapshot(), AppSettings{}) << name;
    // These files load without a warning, unlike one that is valid UTF-8 but breaks a reading
    // rule.
    EXPECT_TRUE(log.lines().empty()) << name;
    EXPECT_EQ(text ? read_text(file) : "", text.value_or("")) << "reading never writes: " << name;
  }
}

TEST_F(SettingsStoreTest, rejects_a_bad_file_whole_with_one_warning_and_keeps_it_aside_on_first_save) {
  const std::string bad = R"({"theme":"dark","data_dir":"/my/data","colour":1})";
  put(bad);
  CapturedLog log;
  auto store = SettingsStore::load(file);
  EXPECT_EQ(store->snapshot(), AppSettings{}) << "valid members are lost too";
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0],
            "WARN  vorn_desktop_lib::settings: settings.json unreadable (unknown field `colour`, expected one "
            "of `theme`, `locale`, `data_dir`, `check_updates`, `crash_reports`, `first_run_completed`, "
            "`onboarding_dismissed`, `update_security`, `update_channel` at line 1 column 46); using defaults");
  EXPECT_EQ(read_text(file), bad);
  // Loading alone makes no copy; the rejected text is still in place and is at risk only once a
  // save replaces it.
  EXPECT_FALSE(fs::exists(rejected_copy_path(file)));

  ASSERT_TRUE(store->update(parse(R"({"locale":"pt-BR"})")));
  EXPECT_EQ(read_text(rejected_copy_path(file)), bad);
  EXPECT_EQ(mode_of(rejected_copy_path(file)), 0600u);
  AppSettings expected;
  // The theme and folder of the rejected file are valid but do not come back: the patch is laid
  // over the defaults.
  expected.locale = "pt-BR";
  EXPECT_EQ(read_text(file), settings_file_text(expected)) << "the defaults plus the patch";
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[1], "WARN  vorn_desktop_lib::settings: the unreadable settings.json was kept as " +
                                rejected_copy_path(file).string());

  // The copy is made once: a later save leaves it alone.
  write_text(rejected_copy_path(file), "older copy");
  // An empty patch still saves, which makes it a real second chance to overwrite the copy.
  ASSERT_TRUE(store->update(parse("{}")));
  EXPECT_EQ(read_text(rejected_copy_path(file)), "older copy");
}

TEST_F(SettingsStoreTest, saves_although_the_rejected_copy_cannot_be_written_and_says_so_once) {
  put(R"({"colour":1})");
  fs::create_directory(rejected_copy_path(file));  // a folder holds the copy's name
  CapturedLog log;
  auto store = SettingsStore::load(file);
  // The copy fails and the save goes ahead, so the unreadable text is lost in favour of the user's
  // change.
  ASSERT_TRUE(store->update(parse(R"({"locale":"de"})")));
  ASSERT_TRUE(store->update(parse(R"({"locale":"fr"})")));
  EXPECT_EQ(store->snapshot().locale, "fr");
  AppSettings expected;
  expected.locale = "fr";
  EXPECT_EQ(read_text(file), settings_file_text(expected));
  // One line comes from the load and one from the first save. The second save adds nothing, so a
  // failed copy is not tried or reported again.
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[1], "WARN  vorn_desktop_lib::settings: could not keep the unreadable settings.json as " +
                                rejected_copy_path(file).string() + ": Is a directory (os error 21)");
}

// Such a file loads as defaults without a warning, but its bytes are still kept before the first
// save replaces them.
TEST_F(SettingsStoreTest, keeps_a_non_utf8_file_aside_too) {
  const std::string bad = "{\"data_dir\":\"/d\xff\"}";
  put(bad);
  auto store = SettingsStore::load(file);
  ASSERT_TRUE(store->update(parse("{}")));
  EXPECT_EQ(read_text(rejected_copy_path(file)), bad);
  EXPECT_EQ(read_text(file), kDefaultText);
}

TEST_F(SettingsStoreTest, refuses_bad_patches_and_leaves_record_and_file_unchanged) {
  put(R"({"check_updates":false})");
  auto store = SettingsStore::load(file);
  const auto before = store->snapshot();
  const std::string before_text = read_text(file);
  // The update members are known to the file reader but count as unknown in a patch. With both
  // `zeta` and `alpha` unknown, `alpha` is named although it comes second in the text, because
  // members are checked in sorted order.
  const std::pair<std::string, std::string> cases[] = {
      {R"("theme")", "settings patch must be a JSON object"},
      {R"([1])", "settings patch must be a JSON object"},
      {R"(null)", "settings patch must be a JSON object"},
      {R"({"update_channel":"beta"})", "unknown setting `update_channel`"},
      {R"({"update_security":{}})", "unknown setting `update_security`"},
      {R"({"zeta":1,"alpha":2,"theme":"dark"})", "unknown setting `alpha`"},
      {R"({"check_updates":"yes"})", "invalid setting value: invalid type: string \"yes\", expected a boolean"},
      {R"({"theme":"blue"})", "invalid setting value: unknown variant `blue`, expected one of `dark`, `light`, `system`"},
      {R"({"locale":null})", "invalid setting value: invalid type: null, expected a string"},
  };
  for (const auto& [patch, message] : cases) {
    const auto result = store->update(parse(patch));
    ASSERT_FALSE(result) << patch;
    EXPECT_EQ(result.error(), message) << patch;
    // Checked after each patch, so a refused one cannot hide behind the next; the valid theme
    // beside `alpha` must not get through either.
    EXPECT_EQ(store->snapshot(), before) << patch;
    EXPECT_EQ(read_text(file), before_text) << patch;
  }
}

TEST_F(SettingsStoreTest, stores_a_blank_data_dir_as_none_and_keeps_other_spaces) {
  auto store = SettingsStore::load(file);
  auto spaced = store->update(parse(R"({"data_dir":"  /data  "})"));
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->data_dir, "  /data  ");
  // U+3000 is the ideographic space, so blank is judged by Unicode white space and not by ASCII
  // alone.
  auto blank = store->update(parse(R"({"data_dir":" \u3000\t"})"));
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->data_dir, std::nullopt);
  // With the blank folder stored as none, the record equals the defaults again and so does the
  // file.
  EXPECT_EQ(read_text(file), kDefaultText);
}

TEST_F(SettingsStoreTest, carries_the_update_members_through_every_patch) {
  AppSettings saved;
  saved.update_channel = UpdateChannel::Beta;
  saved.update_security["beta"] = {9, "digest", 123};
  // The members are put in through the file because a patch naming them is refused.
  put(settings_file_text(saved));
  auto store = SettingsStore::load(file);
  auto updated = store->update(parse(R"({"theme":"light","crash_reports":false})"));
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->update_channel, UpdateChannel::Beta);
  EXPECT_EQ(updated->update_security, saved.update_security);
  saved.theme = Theme::Light;
  saved.crash_reports = false;
  EXPECT_EQ(read_text(file), settings_file_text(saved));
  // A fresh load proves that the marks reached the disk and not just the store's memory.
  EXPECT_EQ(SettingsStore::load(file)->snapshot(), saved);
}

TEST_F(SettingsStoreTest, creates_the_settings_folder_owner_only_and_the_file_0600) {
  const auto deep = dir.path() / "config" / "com.vorn.desktop" / "settings.json";
  auto store = SettingsStore::load(deep);
  ASSERT_TRUE(store->update(parse("{}")));
  EXPECT_EQ(read_text(deep), kDefaultText);
  EXPECT_EQ(mode_of(deep), 0600u);
  // Neither folder existed before the save, so both were created by it, and both must be closed to
  // other users.
  EXPECT_EQ(mode_of(deep.parent_path()), 0700u);
  EXPECT_EQ(mode_of(deep.parent_path().parent_path()), 0700u);
}

TEST_F(SettingsStoreTest, reports_a_failed_write_and_keeps_the_old_record) {
  // A plain file holds the name the folder needs, so creating the folder fails with "File exists"
  // before any settings file is opened. This works for root too, unlike a test based on
  // permissions.
  write_text(dir.path() / "blocker", "a file where the settings folder should be");
  const auto blocked = dir.path() / "blocker" / "settings.json";
  auto store = SettingsStore::load(blocked);
  const auto result = store->update(parse(R"({"theme":"dark"})"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "cannot write " + blocked.string() + ": File exists (os error 17)");
  // The theme asked for is not in the snapshot: the record changes only when the save has
  // succeeded.
  EXPECT_EQ(store->snapshot(), AppSettings{});
}

TEST_F(SettingsStoreTest, replaces_its_own_leftover_temporary_and_ignores_other_processes_ones) {
  put(kDefaultText);
  const auto mine = temporary_path_for(file);
  // The process id in the name keeps two processes from writing to the same temporary file.
  EXPECT_EQ(mine.filename(), "settings.json.tmp-" + std::to_string(::getpid()));
  const auto other = file.parent_path() / "settings.json.tmp-999999999";
  write_text(other, "{\"theme\":\"dark\"}");
  // A leftover of our own name, planted as a link to a file elsewhere: replaced,
  // never written through.
  const auto victim = dir.path() / "victim";
  write_text(victim, "untouched");
  fs::create_symlink(victim, mine);
  auto store = SettingsStore::load(file);
  ASSERT_TRUE(store->update(parse(R"({"locale":"x"})")));
  EXPECT_EQ(read_text(victim), "untouched");
  // `symlink_status` looks at the name itself. Following the link would test the victim file
  // instead and tell nothing about the leftover.
  EXPECT_FALSE(fs::exists(fs::symlink_status(mine)));
  EXPECT_EQ(read_text(other), "{\"theme\":\"dark\"}");
  // The other process's file says dark, so the system theme shows that its content was not taken
  // over.
  EXPECT_EQ(store->snapshot().theme, Theme::System);
}

TEST_F(SettingsStoreTest, other_writers_follow_the_same_discipline) {
  auto store = SettingsStore::load(file);
  // An empty optional from the writer means no change: the call succeeds without a save, unlike an
  // empty patch given to `update`.
  auto unchanged = store->change([](const AppSettings&) { return std::nullopt; });
  ASSERT_TRUE(unchanged);
  EXPECT_FALSE(fs::exists(file)) << "nothing to write, nothing written";
  auto marked = store->change([](const AppSettings& current) {
    // The writer gets the current record as const and returns a changed copy, so the stored record
    // stays as it was if the save fails.
    auto next = current;
    next.update_security["stable"] = {5, "d", 6};
    return std::optional(next);
  });
  ASSERT_TRUE(marked);
  EXPECT_EQ(SettingsStore::load(file)->snapshot().update_security.at("stable").sequence, 5u);

  const auto blocked = dir.path() / "nowhere";
  write_text(blocked, "");
  auto store2 = SettingsStore::load(blocked / "settings.json");
  auto failed = store2->change([](const AppSettings& current) {
    auto next = current;
    next.update_channel = UpdateChannel::Beta;
    return std::optional(next);
  });
  ASSERT_FALSE(failed);
  // `change` reports the system's error code, where `update` gives a finished message; the cause
  // is again a file standing where the folder should be.
  EXPECT_EQ(failed.error().code, EEXIST);
  EXPECT_EQ(store2->snapshot().update_channel, UpdateChannel::Stable);
}

TEST_F(SettingsStoreTest, a_writer_failing_under_the_lock_leaves_the_store_unusable) {
  auto store = SettingsStore::load(file);
  // The exception passes through to the caller, but the store does not recover from it: later
  // calls end the process rather than work on a record whose change was cut short.
  EXPECT_THROW((void)store->change([](const AppSettings&) -> std::optional<AppSettings> {
                 throw std::runtime_error("writer failed half-way");
               }),
               std::runtime_error);
  // A death test runs its statement in a child process, so the parent's store survives for the
  // second check. The text must appear in what the child prints to stderr.
  EXPECT_DEATH((void)store->snapshot(), "settings state");
  EXPECT_DEATH((void)store->update(parse("{}")), "settings state");
}

TEST(SettingsLocation, puts_settings_json_below_the_xdg_config_folder) {
  ScopedEnv home("HOME", "/home/u");
  {
    ScopedEnv config("XDG_CONFIG_HOME", "/cfg");
    EXPECT_EQ(settings_path().value(), fs::path("/cfg/com.vorn.desktop/settings.json"));
  }
  // Unset, empty and relative values all fall back to .config below the home folder; a relative
  // path would otherwise depend on the working directory.
  for (const char* ignored : {static_cast<const char*>(nullptr), "", "relative/cfg"}) {
    ScopedEnv config("XDG_CONFIG_HOME", ignored);
    EXPECT_EQ(settings_path().value(), fs::path("/home/u/.config/com.vorn.desktop/settings.json"));
  }
  ScopedEnv config("XDG_CONFIG_HOME", nullptr);
  // With neither variable to go by there is no folder to choose, and the result is an error rather
  // than a guessed path.
  ScopedEnv no_home("HOME", nullptr);
  EXPECT_EQ(settings_path().error(), "cannot determine the user's configuration folder (HOME is not set)");
}

}  // namespace
}  // namespace vorn::desktop::settings
