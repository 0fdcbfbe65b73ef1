// Front-end commands invoked from a real page under the test run's X server: the
// probe program's page calls a table of commands through the page bridge and the
// framework's invoke path; the answers it reports must be exactly the dispatcher's.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::json::JsonObjectBuilder;
using vorn::json::JsonValue;

// Hands a table of commands to the probe program as JSON and compares the report it prints with
// the answers kept here. A row holds both the request and the expected answer, but just the
// request part goes into the cases file. The page runs the rows in order, so later rows see the
// settings and data folder that earlier ones left behind. The rows marked concurrent are then sent
// again together, so their answers must still hold after the data folder has moved.
struct Case {
  std::string cmd;
  JsonValue args;
  bool ok = false;
  std::string answer;   // the exact JSON text, or its start when `prefix`
  bool prefix = false;
  bool raw = false;         // send bytes in place of arguments
  bool concurrent = false;  // also sent in the all-at-once pass
};

std::string text(const JsonValue& v) { return vorn::json::to_compact_text(v); }
JsonValue obj(std::initializer_list<std::pair<const char*, JsonValue>> members) {
  JsonObjectBuilder b;
  for (const auto& [k, v] : members) b.put(k, v);
  return std::move(b).finish();
}
// An answer is reported through JSON.stringify, so a string error carries its own quote marks, and
// the expected text needs them too.
std::string quoted(const std::string& message) { return text(JsonValue(message)); }
// This failure is an object and is compared as text, so the order of its members counts. cmd goes
// in unescaped, which suits the plain identifiers in the table.
std::string unavailable(const std::string& cmd) {
  return R"({"code":"command.unavailable","details":null,"message":")" + cmd +
         R"( is not available in this build: the part of the program that owns it is not built yet","status":0})";
}

// The probe program; its standard error holds the last run only.
class Probe : public ChildProcess {
 public:
  Probe(const std::vector<std::string>& args, const std::vector<std::string>& extra_env)
      : ChildProcess(VORN_PROBE_PATH, args, extra_env, VORN_ARTIFACT_DIR "/dispatch-probe.stderr.txt",
                     VORN_LSAN_SUPPRESSIONS) {}
};

class DispatchFromPage : public ::testing::Test {
 protected:
  // The process id keeps test processes running at the same time apart. The removal clears what an
  // earlier process with the same id may have left, so the byte count and the opener log start
  // from known content.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vorn-dispatch-gui-" + std::to_string(getpid()));
    fs::remove_all(root_);
    home_ = root_ / "home";
    fs::create_directories(home_ / "profiles" / "a");
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "config");
    // These 8 bytes and the 3 in profiles/a/f make the 11 that data_dir_usage must answer. The sum
    // is the same after the move, so that row can also run in the concurrent pass.
    std::ofstream(home_ / "vorn.db") << "database";
    std::ofstream(home_ / "profiles" / "a" / "f") << "abc";
    // A second path to the same home: alias/inner must be refused as inside the current folder,
    // which comparing the path text alone would miss.
    fs::create_directory_symlink(home_, root_ / "alias");
    // This script takes the opener's place on PATH. It appends its arguments to opened.log, one to
    // a line, so the test can read back what was opened.
    const fs::path opener = root_ / "bin" / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << (root_ / "opened.log").string() << "'\n";
    // The script needs the execute bit to be run by name through PATH. The stream above was a
    // temporary, so the file is already closed.
    fs::permissions(opener, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  fs::path home_;
};

TEST_F(DispatchFromPage, answers_each_invocation_once_with_the_dispatcher_answer) {
  const std::string home = home_.string();
  const std::string moved = (root_ / "moved").string();
  // The probe runs with XDG_DATA_HOME set to root_/xdg, which makes the platform default
  // predictable although the home in use lies elsewhere.
  const std::string platform_default = text(JsonValue((root_ / "xdg" / "Vorn").string()));
  const std::string defaults =
      R"({"theme":"system","locale":"system","data_dir":null,"check_updates":true,"crash_reports":true,"first_run_completed":false,"onboarding_dismissed":false})";
  const std::string dark =
      R"({"theme":"dark","locale":"system","data_dir":null,"check_updates":true,"crash_reports":true,"first_run_completed":false,"onboarding_dismissed":false})";
  // The text stops in mid-string because its row is compared as a prefix. In a raw literal \n
  // stays a backslash and an n, just as a newline is written in JSON text.
  const std::string diagnostics_start =
      R"({"checks":[],"report":"Vorn runtime diagnostics\napp: 0.3.21 (production)\nplatform: linux x86_64\n)";
  // The order of the rows is part of the test. gui_theme answers system until settings_set saves
  // dark. open_path accepts home early on and refuses it at the end, because change_data_dir has
  // moved the data folder in between. Rows whose answer depends on that history stay out of the
  // concurrent pass. Some rows also pin which problem is reported first: a patch with data_dir and
  // zeta gets the data_dir message, and one with zeta and alpha names alpha.
  const std::vector<Case> cases = {
      {"cloud_mE", obj({}), false, quoted("Command cloud_mE not found"), false, false, true},
      {"cloud_m", obj({}), false, quoted("Command cloud_m not found"), false, false, true},
      {"account_switch_workspaces", obj({}), false, quoted("Command account_switch_workspaces not found"), false, false, true},
      {"settings_get", obj({}), true, defaults},
      {"settings_set", obj({{"patch", obj({{"data_dir", nullptr}, {"zeta", 1}})}}), false,
       quoted("use change_data_dir to change the data folder")},
      {"settings_set", obj({{"patch", JsonValue(vorn::json::JsonList{1})}}), false,
       quoted("settings patch must be a JSON object")},
      {"settings_set", obj({{"patch", obj({{"zeta", 1}, {"alpha", 2}})}}), false, quoted("unknown setting `alpha`")},
      // The frame follows the saved theme, not the page's wish.
      {"set_window_theme", obj({{"theme", "dark"}}), true, "null"},
      {"gui_theme", obj({}), true, quoted("system")},
      {"settings_set", obj({{"patch", obj({{"theme", "dark"}})}}), true, dark},
      {"gui_theme", obj({}), true, quoted("dark")},
      {"settings_set", obj({}), false,
       quoted("invalid args `patch` for command `settings_set`: command settings_set missing required key patch"), false, false, true},
      {"set_window_theme", obj({{"theme", "system"}}), false,
       quoted("unknown theme system (expected \"dark\" or \"light\")"), false, false, true},
      {"set_window_theme", obj({{"theme", " Dark "}, {"chrome", obj({{"caption", "#ff0000"}, {"border", "nope"}})}}), true, "null"},
      {"set_window_theme", obj({{"theme", "light"}, {"chrome", obj({{"caption", 5}})}}), false,
       quoted("invalid args `chrome` for command `set_window_theme`: invalid type: integer `5`, expected a string")},
      {"open_path", obj({{"path", "   "}}), false, quoted("nothing to open"), false, false, true},
      {"open_path", obj({{"path", home}}), true, "null"},
      {"open_path", obj({{"path", "https://evil.test/"}}), false,
       quoted("refusing to open https://evil.test/: only https://vorn.example, https://github.com and the local daemon are allowed"),
       false, false, true},
      {"open_path", obj({{"path", 5}}), false,
       quoted("invalid args `path` for command `open_path`: invalid type: integer `5`, expected a string"), false, false, true},
      {"open_path", obj({}), false,
       quoted("invalid args `path` for command `open_path`: command open_path missing required key path"), false, false, true},
      {"open_path", obj({}), false,
       quoted("invalid args `path` for command `open_path`: command open_path expected a value for key path but the IPC call used a bytes payload"),
       false, true, true},
      {"settings_get", obj({}), true, "", true, true},  // no arguments to read: bytes are no failure
      {"telemetry_set_enabled", obj({{"enabled", "true"}}), false,
       quoted("invalid args `enabled` for command `telemetry_set_enabled`: invalid type: string \"true\", expected a boolean"),
       false, false, true},
      {"telemetry_set_enabled", obj({{"enabled", true}}), false, unavailable("telemetry_set_enabled"), false, false, true},
      {"cloud_remove_device", obj({}), false,
       quoted("invalid args `deviceId` for command `cloud_remove_device`: command cloud_remove_device missing required key deviceId"),
       false, false, true},
      {"cloud_devices", obj({{"manageToken", nullptr}, {"x", 1}}), false, unavailable("cloud_devices"), false, false, true},
      {"device_info", obj({}), false, unavailable("device_info"), false, false, true},
      {"api_request", obj({{"req", obj({{"method", "GET"}})}}), false, unavailable("api_request"), false, false, true},
      {"data_dir_info", obj({}), true,
       R"({"path":")" + home + R"(","source":"default","platform_default":)" + platform_default + R"(,"logs_path":")" + home + R"(/logs"})"},
      {"data_dir_usage", obj({}), true, "11", false, false, true},
      {"runtime_diagnostics", obj({}), true, diagnostics_start, true, false, true},
      {"change_data_dir", obj({{"newDir", "  "}, {"moveData", true}}), false, quoted("choose a folder first"), false, false, true},
      {"change_data_dir", obj({{"newDir", "relative"}, {"moveData", true}}), false,
       quoted("the new data folder must be an absolute path")},
      {"change_data_dir", obj({{"newDir", home + "/inner"}, {"moveData", true}}), false,
       quoted("the new data folder cannot be inside the current one")},
      {"change_data_dir", obj({{"newDir", (root_ / "alias" / "inner").string()}, {"moveData", true}}), false,
       quoted("the new data folder cannot be inside the current one")},
      {"change_data_dir", obj({{"newDir", moved}}), false,
       quoted("invalid args `moveData` for command `change_data_dir`: command change_data_dir missing required key moveData"),
       false, false, true},
      {"change_data_dir", obj({{"newDir", moved}, {"moveData", "yes"}}), false,
       quoted("invalid args `moveData` for command `change_data_dir`: invalid type: string \"yes\", expected a boolean")},
      {"change_data_dir", obj({{"newDir", " " + moved + " "}, {"moveData", true}}), true,
       R"({"home":{"path":")" + moved + R"(","source":"setting","platform_default":)" + platform_default +
           R"(,"logs_path":")" + moved + R"(/logs"},"daemon":{"state":"stopped","managed":false}})"},
      {"data_dir_info", obj({}), true,
       R"({"path":")" + moved + R"(","source":"setting","platform_default":)" + platform_default + R"(,"logs_path":")" + moved + R"(/logs"})"},
      {"open_path", obj({{"path", home}}), false,
       quoted("refusing to open " + home + ": only folders inside the data folder can be opened")},
  };

  vorn::json::JsonList page_cases;
  for (const auto& c : cases) {
    page_cases.push_back(obj({{"cmd", c.cmd}, {"args", c.args}, {"raw", c.raw}, {"concurrent", c.concurrent}}));
  }
  const fs::path cases_file = root_ / "cases.json";
  std::ofstream(cases_file) << text(JsonValue(page_cases));

  const char* path = std::getenv("PATH");
  // bin comes first in PATH so that xdg-open resolves to the logging script. HOME and the XDG
  // folders set here lie below root_, which keeps the run off the account's own files.
  Probe probe({"--cases", cases_file.string(), "--home", home, "--config", (root_ / "config").string()},
              {"PATH=" + (root_ / "bin").string() + ":" + (path ? path : ""), "XDG_DATA_HOME=" + (root_ / "xdg").string(),
               "VORN_HOME=", "HOME=" + (root_ / "user").string(), "XDG_CACHE_HOME=" + (root_ / "cache").string(),
               "XDG_STATE_HOME=" + (root_ / "state").string()});
  auto report = probe.wait_for("REPORT ", std::chrono::seconds(90));
  ASSERT_TRUE(report.has_value()) << "no report; lines: " << probe.lines().size();
  // Seven characters are cut: the word REPORT and the space after it.
  auto parsed = vorn::json::parse_json_value(report->substr(7));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();

  // value is JSON text inside a JSON string, so a null answer arrives as the four letters null.
  // These expectations don't end the test, so one run shows all the rows that differ.
  auto check = [&](const JsonValue& got, const Case& c, const char* pass) {
    const std::string value = *got.find("value")->as_text();
    EXPECT_EQ(*got.find("ok")->as_flag(), c.ok) << pass << " " << c.cmd << " " << text(c.args) << ": " << value;
    if (c.prefix) {
      EXPECT_TRUE(value.starts_with(c.answer)) << pass << " " << c.cmd << ": " << value;
    } else {
      EXPECT_EQ(value, c.answer) << pass << " " << c.cmd << " " << text(c.args);
    }
  };
  const auto& sequential = *parsed->find("sequential")->as_list();
  // A mismatch must stop the test, because the loop below uses one index for both lists.
  ASSERT_EQ(sequential.size(), cases.size()) << "every invocation settles once";
  for (std::size_t i = 0; i < cases.size(); ++i) check(sequential[i], cases[i], "in turn");
  const auto& together = *parsed->find("together")->as_list();
  // Promise.all keeps the order of its input, not of completion, so the k-th result belongs to the
  // k-th concurrent row. The last check on k catches surplus answers.
  std::size_t k = 0;
  for (const auto& c : cases) {
    if (!c.concurrent) continue;
    ASSERT_LT(k, together.size());
    check(together[k++], c, "all at once");
  }
  EXPECT_EQ(k, together.size());

  // What the commands did outside the page.
  std::ifstream opened(root_ / "opened.log");
  std::string first_opened;
  std::getline(opened, first_opened);
  // The first open_path that succeeds asks for home, so home must be the first line of the log.
  EXPECT_EQ(first_opened, home);
  EXPECT_EQ(read_text(root_ / "moved" / "vorn.db"), "database");
  const std::string settings_text = read_text(root_ / "config" / "settings.json");
  // The settings file has a space after the colon, unlike the compact answers. The row sent the
  // path with a space on both sides, so this also shows that the trimmed path was saved.
  EXPECT_NE(settings_text.find("\"data_dir\": " + text(JsonValue(moved))), std::string::npos) << settings_text;
  // The web view's cache stays in the test's own home, never the account's.
  EXPECT_TRUE(fs::is_directory(root_ / "cache" / "example.vorn.dispatch-probe"));
}

}  // namespace
