/*
 * Pins down how the data folder is chosen, compared, read from the environment and created.
 * decide_data_home works on plain inputs: the candidate paths, a predicate telling whether a
 * folder holds data, the executable's folder and a working folder. It returns the chosen home
 * together with notes meant for the log, so the first tests need no variables set. Later ones set
 * variables through ScopedEnv and go through data_home_inputs and data_home, where a note reaches
 * the log. The last two create real folders and check the mode bits that create_data_home leaves.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "daemon/paths/data_home.hpp"
#include "capture_log.hpp"
#include "platform/known_folders.hpp"
#include "scoped_env.hpp"
#include "temp_folder.hpp"

namespace vorn::desktop::daemon {
namespace {

namespace fs = std::filesystem;

using Opt = std::optional<std::string>;

TEST(DataHome, resolves_by_environment_setting_and_existing_folders) {
  TempFolder tmp;
  const auto home = tmp.path() / "home";
  const auto xdg = tmp.path() / "xdg";
  const auto default_home = home / ".local/share/Vorn";
  const auto legacy = home / ".vorn";
  fs::create_directories(default_home);
  fs::create_directories(legacy);
  const auto h = home.string();

  // What lies on disk when a case is decided. The default folder is given a vorn.db file, the
  // legacy one either a profiles folder or a vorn.db file; kBoth pairs the default vorn.db with
  // the legacy profiles.
  enum Data { kNone, kDefaultDb, kLegacyProfiles, kLegacyDbFile, kBoth };
  struct Case {
    const char* name;
    DataHomeInputs inputs;
    Data data;
    Result<DataHome, std::string> expected;
  };
  // The inputs stand in the order VORN_HOME, setting, user home, XDG_DATA_HOME, and a usable value
  // in an earlier one of the first two wins. Values are trimmed, and one left blank counts as
  // unset. The legacy folder is built from the user home, so without a home it is not considered,
  // even with its data on disk.
  const Case cases[] = {
      {"VORN_HOME trimmed, over the setting", {"  /srv/data  ", "/s", h, {}}, kNone,
       DataHome{"/srv/data", DataDirSource::Env}},
      {"VORN_HOME of spaces ignored", {"   ", "/s", h, {}}, kNone, DataHome{"/s", DataDirSource::Setting}},
      {"setting trimmed", {{}, "\t/s \n", h, {}}, kNone, DataHome{"/s", DataDirSource::Setting}},
      {"setting of Unicode white space ignored", {{}, "\u3000\u00a0 ", h, {}}, kNone,
       DataHome{default_home, DataDirSource::Default}},
      {"spaces everywhere: the default", {"  ", " ", h, {}}, kNone,
       DataHome{default_home, DataDirSource::Default}},
      {"XDG_DATA_HOME trimmed", {{}, {}, h, " " + xdg.string() + " "}, kNone,
       DataHome{xdg / "Vorn", DataDirSource::Default}},
      {"XDG_DATA_HOME of spaces ignored", {{}, {}, h, "  "}, kNone,
       DataHome{default_home, DataDirSource::Default}},
      {"relative XDG_DATA_HOME ignored", {{}, {}, h, "rel/data"}, kNone,
       DataHome{default_home, DataDirSource::Default}},
      {"XDG_DATA_HOME without a home: no legacy", {{}, {}, {}, xdg.string()}, kLegacyProfiles,
       DataHome{xdg / "Vorn", DataDirSource::Default}},
      {"nothing at all", {{}, {}, {}, {}}, kNone, fail(std::string(kNoHomeError))},
      {"nothing but spaces", {" ", " ", {}, " "}, kNone, fail(std::string(kNoHomeError))},
      {"legacy holds profiles, the default nothing", {{}, {}, h, {}}, kLegacyProfiles,
       DataHome{legacy, DataDirSource::Legacy}},
      {"legacy holds a plain vorn.db file", {{}, {}, h, {}}, kLegacyDbFile,
       DataHome{legacy, DataDirSource::Legacy}},
      {"both hold data: the default wins", {{}, {}, h, {}}, kBoth,
       DataHome{default_home, DataDirSource::Default}},
      {"default holds data alone", {{}, {}, h, {}}, kDefaultDb,
       DataHome{default_home, DataDirSource::Default}},
      {"neither holds data", {{}, {}, h, {}}, kNone, DataHome{default_home, DataDirSource::Default}},
      {"legacy data does not beat the setting", {{}, "/s", h, {}}, kLegacyProfiles,
       DataHome{"/s", DataDirSource::Setting}},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // The cases share both folders, so the data of the case before is removed first. Otherwise a
    // leftover vorn.db in the default folder would beat the legacy folder in a later case.
    fs::remove_all(default_home / "vorn.db", ec);
    fs::remove_all(legacy / "profiles", ec);
    fs::remove_all(legacy / "vorn.db", ec);
    if (c.data == kDefaultDb || c.data == kBoth) write_text(default_home / "vorn.db", "");
    if (c.data == kLegacyProfiles || c.data == kBoth) fs::create_directory(legacy / "profiles");
    if (c.data == kLegacyDbFile) write_text(legacy / "vorn.db", "");
    // No executable folder is passed, which switches the guard off, so the legacy choice is the
    // one source of a note here.
    const auto decision = decide_data_home(c.inputs, holds_data_home, std::nullopt);
    EXPECT_EQ(decision.home, c.expected) << c.name;
    const bool legacy_note = decision.home && decision.home->source == DataDirSource::Legacy;
    ASSERT_EQ(decision.notes.size(), legacy_note ? 1u : 0u) << c.name;
    if (legacy_note) {
      EXPECT_EQ(decision.notes[0].level, log::Level::Info);
      EXPECT_EQ(decision.notes[0].message,
                "using the legacy data folder " + legacy.string() + " (the platform default does not exist yet)");
    }
  }
}

TEST(DataHome, never_chooses_the_executable_folder_while_another_default_exists) {
  // The trailing slash does not hide the match with /opt/vorn. The replacement carries the source
  // Default, while the note still names Env as the source that was refused.
  const DataHomeInputs env_in_exe{"/opt/vorn/", {}, "/home/u", {}};
  auto moved = decide_data_home(env_in_exe, [](const fs::path&) { return false; }, fs::path("/opt/vorn"));
  EXPECT_EQ(moved.home, (DataHome{"/home/u/.local/share/Vorn", DataDirSource::Default}));
  ASSERT_EQ(moved.notes.size(), 1u);
  EXPECT_EQ(moved.notes[0].level, log::Level::Warn);
  EXPECT_EQ(moved.notes[0].message,
            "data folder /opt/vorn (Env) contains the running executable; using the platform "
            "default /home/u/.local/share/Vorn instead");

  // XDG_DATA_HOME of /opt makes the platform default /opt/Vorn, which is the executable's own
  // folder. Nothing is left to fall back to, so the folder is kept with a note; the path under the
  // user home is not tried.
  const DataHomeInputs default_in_exe{{}, {}, "/home/u", "/opt"};
  auto kept = decide_data_home(default_in_exe, [](const fs::path&) { return false; }, fs::path("/opt/Vorn"));
  EXPECT_EQ(kept.home, (DataHome{"/opt/Vorn", DataDirSource::Default}));
  ASSERT_EQ(kept.notes.size(), 1u);
  EXPECT_EQ(kept.notes[0].message,
            "data folder /opt/Vorn contains the running executable and no other default is "
            "available; the installer must not install into the data folder");

  // Without a known executable folder there is nothing to compare with, so the choice from the
  // environment stands.
  auto unguarded = decide_data_home(env_in_exe, [](const fs::path&) { return false; }, std::nullopt);
  EXPECT_EQ(unguarded.home, (DataHome{"/opt/vorn", DataDirSource::Env}));
  // Another letter case names another folder on Linux.
  const DataHomeInputs other_case{"/Opt/VORN", {}, "/home/u", {}};
  auto beside = decide_data_home(other_case, [](const fs::path&) { return false; }, fs::path("/opt/vorn"));
  EXPECT_EQ(beside.home, (DataHome{"/Opt/VORN", DataDirSource::Env}));
  EXPECT_TRUE(beside.notes.empty());
}

TEST(DataHome, resolves_a_relative_choice_against_the_working_folder_once) {
  const auto never = [](const fs::path&) { return false; };
  // The value is trimmed before it is joined, so data/home with spaces around it becomes
  // /srv/cwd/data/home. A relative setting below is joined the same way and keeps its own source.
  const DataHomeInputs env_relative{" data/home ", "/from/setting", "/home/u", {}};
  EXPECT_EQ(decide_data_home(env_relative, never, std::nullopt, fs::path("/srv/cwd")).home,
            (DataHome{"/srv/cwd/data/home", DataDirSource::Env}));
  const DataHomeInputs setting_relative{{}, "mine", "/home/u", {}};
  EXPECT_EQ(decide_data_home(setting_relative, never, std::nullopt, fs::path("/srv/cwd")).home,
            (DataHome{"/srv/cwd/mine", DataDirSource::Setting}));
  // "." started from the executable's folder is that folder: the guard sees it.
  const DataHomeInputs env_dot{".", {}, "/home/u", {}};
  auto guarded = decide_data_home(env_dot, never, fs::path("/opt/vorn"), fs::path("/opt/vorn"));
  EXPECT_EQ(guarded.home, (DataHome{"/home/u/.local/share/Vorn", DataDirSource::Default}));
  ASSERT_EQ(guarded.notes.size(), 1u);
  EXPECT_EQ(guarded.notes[0].message,
            "data folder /opt/vorn (Env) contains the running executable; using the platform "
            "default /home/u/.local/share/Vorn instead");
}

// The protection layer refuses a home in any form but the canonical one: each
// written form of one folder resolves to that one, from VORN_HOME and the setting.
TEST(DataHome, takes_every_written_form_of_a_folder_in_its_canonical_form) {
  const auto never = [](const fs::path&) { return false; };
  // Pairs of a written form and its expected result. A .. at the root stays at the root, and a
  // relative form is joined to /cwd first, so ../home becomes /cwd/../home and then /home. The
  // test creates none of these folders, so the result must not depend on their being there.
  const std::pair<const char*, const char*> forms[] = {
      {"/r/home/", "/r/home"},          {"/r/home//", "/r/home"},     {"/r/./home", "/r/home"},
      {"/r/x//home", "/r/x/home"},      {"/r/a/../home", "/r/home"},  {"//r/home/.", "/r/home"},
      {"/r/a/b/../../home", "/r/home"}, {"/../r/home", "/r/home"},    {"/", "/"},
      {"home/", "/cwd/home"},           {"./a/../home", "/cwd/home"}, {"../home", "/home"},
  };
  for (const auto& [written, canonical] : forms) {
    const DataHomeInputs env{written, "/from/setting", "/home/u", {}};
    EXPECT_EQ(decide_data_home(env, never, std::nullopt, fs::path("/cwd")).home,
              (DataHome{canonical, DataDirSource::Env}))
        << written;
    const DataHomeInputs setting{{}, written, "/home/u", {}};
    EXPECT_EQ(decide_data_home(setting, never, std::nullopt, fs::path("/cwd")).home,
              (DataHome{canonical, DataDirSource::Setting}))
        << written;
    // The native text is compared because fs::path equality goes by components and would let a
    // doubled slash pass.
    EXPECT_EQ(canonical_data_home(written, fs::path("/cwd")).native(), canonical) << written;
  }
  // The defaults take the same form, and the executable guard compares it.
  const DataHomeInputs xdg{{}, {}, "/home/u/", "/x//share/./"};
  EXPECT_EQ(decide_data_home(xdg, never, std::nullopt).home, (DataHome{"/x/share/Vorn", DataDirSource::Default}));
  // The predicate says yes to the legacy folder alone, so the default counts as empty and the
  // legacy folder wins.
  const DataHomeInputs legacy{{}, {}, "/home//u/", {}};
  EXPECT_EQ(decide_data_home(legacy, [](const fs::path& p) { return p == "/home/u/.vorn"; }, std::nullopt).home,
            (DataHome{"/home/u/.vorn", DataDirSource::Legacy}));
  // As written this path differs from /opt/vorn; the guard matches it once the .. is resolved.
  const DataHomeInputs in_exe{"/opt/x/../vorn/", {}, "/home/u", {}};
  EXPECT_EQ(decide_data_home(in_exe, never, fs::path("/opt/vorn")).home,
            (DataHome{"/home/u/.local/share/Vorn", DataDirSource::Default}));
}

TEST(DataHome, compares_paths_by_components_byte_for_byte) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Doubled slashes, inner . parts and a trailing slash do not count, but a leading . does and ..
  // is not resolved, so /a/../b differs from /b. Letter case counts, and so do bytes that are not
  // valid UTF-8. A path that may hold .. has to be made canonical before it is compared here.
  const Case cases[] = {
      {"/a/b", "/a/b", true},           {"/a//b/./c/", "/a/b/c", true},
      {"/A/B", "/a/b", false},          {"/ÄRGER/Ω", "/ärger/ω", false},
      {"/a/b", "/a/b/c", false},        {"a", "/a", false},
      {"./a", "a", false},              {"./a", "./a", true},
      {"/a/../b", "/b", false},         {"/a\xff", "/a\xfe", false},
      {"/a\xff", "/a\xff", true},
  };
  for (const auto& c : cases) EXPECT_EQ(paths_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(DataHome, reads_vorn_home_the_same_trimmed_way_for_every_use) {
  // Trimming covers Unicode white space at the ends and leaves inner spaces alone. A value that is
  // empty, blank or not valid UTF-8 reads as unset.
  const std::pair<Opt, Opt> cases[] = {
      {"  /x  ", "/x"},  {"\u2003/x\t", "/x"}, {"   ", {}},       {"", {}},
      {std::nullopt, {}}, {"/a\xff", {}},     {"/x y", "/x y"},
  };
  for (const auto& [raw, expected] : cases) EXPECT_EQ(vorn_home_value(raw), expected) << raw.value_or("<unset>");
  ScopedEnv env("VORN_HOME", "  /from/env  ");
  EXPECT_EQ(vorn_home_override(), "/from/env");
}

TEST(DataHome, reads_its_inputs_from_the_environment) {
  // VORN_HOME and XDG_DATA_HOME count as unset when they are not valid UTF-8, while the user home
  // is taken byte for byte. The empty HOME is passed over, which brings in USERPROFILE.
  ScopedEnv vorn("VORN_HOME", "/v\xff");
  ScopedEnv home("HOME", "");
  ScopedEnv profile("USERPROFILE", "/profile\xfe");
  ScopedEnv xdg("XDG_DATA_HOME", "\xc0\xaf");
  const auto inputs = data_home_inputs("/setting");
  EXPECT_EQ(inputs.env_home, std::nullopt);  // not valid UTF-8: unset
  EXPECT_EQ(inputs.setting, "/setting");
  EXPECT_EQ(inputs.user_home, "/profile\xfe");  // raw bytes, no Unicode check
  EXPECT_EQ(inputs.local_app_data, std::nullopt);
  // A HOME that is not empty wins over the USERPROFILE still set above.
  ScopedEnv home2("HOME", "/h");
  EXPECT_EQ(data_home_inputs({}).user_home, "/h");
}

// The runtime takes its default home from the same function: both name one folder.
TEST(DataHome, takes_the_platform_default_the_runtime_takes) {
  // Each row is an input on which two separate readings could drift apart: padding, a relative
  // path, invalid bytes, Unicode white space, and no variable at all. USERPROFILE is cleared too,
  // or the last row would still have a home to build on.
  const struct {
    const char* xdg;
    const char* home;
  } cases[] = {{" /data\t", "/h"}, {"rel", "/h"}, {"\xc0\xaf", "/h"}, {"\u3000", "/h"}, {nullptr, nullptr}};
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    ScopedEnv profile("USERPROFILE", nullptr);
    EXPECT_EQ(platform_data_home(data_home_inputs(std::nullopt)), platform::default_data_home())
        << (c.xdg ? c.xdg : "<unset>");
  }
}

TEST(DataHome, logs_the_executable_guard_under_the_daemon_target) {
  const auto exe = platform::running_executable();
  ASSERT_TRUE(exe);
  TempFolder tmp;
  CapturedLog log;
  // VORN_HOME names the folder of the test program itself, which makes the guard act on the real
  // executable path. XDG_DATA_HOME points into the temporary folder, so the expected default does
  // not depend on the user's own home.
  ScopedEnv vorn("VORN_HOME", (" " + exe->parent_path().string() + " ").c_str());
  ScopedEnv xdg("XDG_DATA_HOME", tmp.path().c_str());
  const auto home = data_home(std::nullopt);
  const auto& lines = log.lines();
  EXPECT_EQ(home, (DataHome{tmp.path() / "Vorn", DataDirSource::Default}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "WARN  vorn_desktop_lib::daemon: data folder " + exe->parent_path().string() +
                                " (Env) contains the running executable; using the platform default " +
                                (tmp.path() / "Vorn").string() + " instead");
}

TEST(DataHome, creates_the_data_home_owner_only) {
  TempFolder tmp;
  const auto home = tmp.path() / "a" / "Vorn";
  // With the mask at zero, the mode bits found below come from create_data_home alone; a usual
  // mask could strip group and other bits and hide a wrong mode. The missing parent folder must
  // come out as 0700 as well.
  const mode_t old_mask = ::umask(0);
  ASSERT_TRUE(create_data_home(home));
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((tmp.path() / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(source_word(DataDirSource::Legacy), "legacy");
  EXPECT_EQ(source_name(DataDirSource::Setting), "Setting");

  // A data home left open by an earlier run or made by hand is narrowed too.
  ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
  ASSERT_TRUE(create_data_home(home));
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(DataHome, refuses_to_narrow_a_data_home_of_another_user) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a folder of another user needs root";
  TempFolder tmp;
  const auto home = tmp.path() / "shared";
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  // Root is able to change the mode of a folder it does not own, so the refusal has to come from
  // an ownership check inside create_data_home. The mode read afterwards shows that the folder was
  // not touched before the refusal.
  auto made = create_data_home(home);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "Operation not permitted (os error 1)");
  struct stat st {};
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "left as it was";
}

}  // namespace
}  // namespace vorn::desktop::daemon
