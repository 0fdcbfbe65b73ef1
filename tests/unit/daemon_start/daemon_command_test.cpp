// The daemon command, the error-report variables and the port rule.

#include <gtest/gtest.h>

#include "daemon/daemon_command.hpp"
#include "settings/store.hpp"
#include "temp_folder.hpp"

namespace {

using namespace vorn::desktop::daemon;

// Writes a settings file and loads it, so the tests get the flag through the store's own parsing
// and not from a value set by hand.
std::unique_ptr<vorn::desktop::settings::SettingsStore> store_with(const TempFolder& folder, bool crash_reports) {
  const auto file = folder.path() / "settings.json";
  write_text(file, std::string(R"({"crash_reports":)") + (crash_reports ? "true" : "false") + "}");
  return vorn::desktop::settings::SettingsStore::load(file);
}

TEST(DaemonCrashEnv, dsn_and_setting_table) {
  TempFolder folder;
  auto on = store_with(folder, true);
  // Checks that the file was understood; a store that fell back to a default could make one half
  // of the table pass by accident.
  ASSERT_TRUE(on->snapshot().crash_reports);
  TempFolder other;
  auto off = store_with(other, false);
  ASSERT_FALSE(off->snapshot().crash_reports);

  // A DSN of nothing but white space is trimmed to empty and adds no variables, even with reports
  // turned on.
  EXPECT_EQ(daemon_crash_env(" \t\n", on.get()), EnvironmentEntries{});
  EXPECT_EQ(daemon_crash_env("", nullptr), EnvironmentEntries{});
  EXPECT_EQ(daemon_crash_env(" https://k@r.example/1 ", on.get()),
            (EnvironmentEntries{{"VORN_SENTRY_DSN_DAEMON", "https://k@r.example/1"}, {"VORN_CRASH_REPORTS", "1"}}));
  // Turning reports off doesn't hold back the DSN: the daemon gets both variables, with "0" as the
  // setting.
  EXPECT_EQ(daemon_crash_env("https://k@r.example/1", off.get()),
            (EnvironmentEntries{{"VORN_SENTRY_DSN_DAEMON", "https://k@r.example/1"}, {"VORN_CRASH_REPORTS", "0"}}));
  // Without a settings store the answer is the same as for a store with reports off.
  EXPECT_EQ(daemon_crash_env("https://k@r.example/1", nullptr),
            (EnvironmentEntries{{"VORN_SENTRY_DSN_DAEMON", "https://k@r.example/1"}, {"VORN_CRASH_REPORTS", "0"}}));
}

TEST(DaemonCrashEnv, the_build_dsn_is_empty_and_the_seam_replaces_it) {
  EXPECT_EQ(builtin_daemon_dsn(), "");
  set_daemon_dsn_for_tests("https://k@r.example/2");
  EXPECT_EQ(builtin_daemon_dsn(), "https://k@r.example/2");
  // The replacement is process-wide, so it is taken back here before other tests read the DSN.
  set_daemon_dsn_for_tests(std::nullopt);
  EXPECT_EQ(builtin_daemon_dsn(), "");
}

TEST(DaemonCommandLine, seven_arguments_and_the_added_variables) {
  const auto command =
      daemon_command("/opt/r/payload/bin/vornd", "/home/u/.vorn", 27123, "0.3.21",
                     {{"VORN_SENTRY_DSN_DAEMON", "d"}, {"VORN_CRASH_REPORTS", "1"}});
  ASSERT_TRUE(command);
  EXPECT_EQ(command->program, "/opt/r/payload/bin/vornd");
  EXPECT_EQ(command->args, (std::vector<std::string>{"--home", "/home/u/.vorn", "--port", "27123", "--host",
                                                     "127.0.0.1", "--quiet"}));
  // The resource folder is the program's parent folder. The command's own two variables come first
  // and the caller's follow in their given order, which this comparison also fixes.
  EXPECT_EQ(command->environment, (EnvironmentEntries{{"VORND_SIDECAR_RESOURCES", "/opt/r/payload/bin"},
                                                      {"VORN_APP_VERSION", "0.3.21"},
                                                      {"VORN_SENTRY_DSN_DAEMON", "d"},
                                                      {"VORN_CRASH_REPORTS", "1"}}));
}

TEST(DaemonCommandLine, a_program_without_a_parent_folder_is_runtime_root_unavailable) {
  // A bare file name has an empty parent path, so there is no folder to pass as the resource
  // folder and no command is built.
  const auto command = daemon_command("vornd", "/h", 1, "0.3.21", {});
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error(), StartError::other("runtime root unavailable"));
}

TEST(DaemonPort, vornd_port_values) {
  // One leading plus is accepted, so "+27555" gives 27555. Trailing letters, a minus sign, a lone
  // plus, an empty or absent value and bytes that aren't UTF-8 give the default 27100, and so does
  // 65536, one above the largest 16-bit port.
  const std::vector<std::pair<std::optional<std::string>, std::uint16_t>> cases{
      {"+27555", 27555}, {"27555", 27555}, {"80a", 27100}, {"65536", 27100}, {"-1", 27100},
      {"", 27100},       {"+", 27100},     {std::nullopt, 27100}, {std::string("\xff\x32"), 27100}};
  for (const auto& [text, port] : cases) {
    EXPECT_EQ(daemon_port(text), port) << text.value_or("<absent>");
  }
}

}  // namespace
