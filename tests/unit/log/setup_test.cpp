/*
 * Runs log folder preparation and logger set-up against real temporary directories, then inspects
 * mode bits, file contents and error text. The folder tests call the check directly and tell three
 * outcomes apart: a usable folder, a refusal with a reason, and no folder asked for. The set-up
 * tests go on to emit records and read them back from the file or from captured stdout. The
 * recorded log problem outlives the call that set it, so it is process-wide state.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

#include "log/log.hpp"
#include "log/setup.hpp"
#include "temp_folder.hpp"

namespace vorn::desktop::log {
namespace {

namespace fs = std::filesystem;

// The mask keeps the setuid, setgid and sticky bits beside the permissions and drops the file
// type, so an unexpected special bit also fails a comparison with 0700. If stat fails, the zeroed
// struct makes the result 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(CheckLogFolder, creates_missing_folders_owner_only_and_the_log_file) {
  TempFolder dir;
  const auto logs = dir.path() / "home" / "logs";
  const mode_t old_mask = ::umask(0);  // a permissive umask must not widen the folders
  const auto check = check_log_folder(logs);
  ::umask(old_mask);
  ASSERT_EQ(check.folder, logs);
  EXPECT_FALSE(check.problem);
  EXPECT_EQ(mode_of(dir.path() / "home"), 0700u);
  EXPECT_EQ(mode_of(logs), 0700u);
  EXPECT_EQ(mode_of(logs / "desktop.log"), 0600u);
}

TEST(CheckLogFolder, narrows_an_existing_folder_and_never_opens_the_log_through_a_link) {
  TempFolder dir;
  const auto logs = dir.path() / "logs";
  ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
  ASSERT_EQ(check_log_folder(logs).folder, logs);
  EXPECT_EQ(mode_of(logs), 0700u);

  write_text(dir.path() / "elsewhere", "kept");
  // The earlier successful call left a real log file here, and create_symlink throws if the name
  // is taken.
  fs::remove(logs / "desktop.log");
  fs::create_symlink(dir.path() / "elsewhere", logs / "desktop.log");
  const auto check = check_log_folder(logs);
  EXPECT_FALSE(check.folder);
  // Error 40 is ELOOP on Linux, which open reports when told not to follow a final link.
  EXPECT_EQ(check.problem, "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(read_text(dir.path() / "elsewhere"), "kept");
}

TEST(CheckLogFolder, refuses_a_folder_that_cannot_be_created_with_the_os_error_text) {
  TempFolder dir;
  write_text(dir.path() / "home", "a file where the data home should be");
  const auto check = check_log_folder(dir.path() / "home" / "logs");
  EXPECT_FALSE(check.folder);
  EXPECT_EQ(check.problem, "Not a directory (os error 20)");
  const auto none = check_log_folder(std::nullopt);
  EXPECT_FALSE(none.folder);
  EXPECT_FALSE(none.problem);
}

TEST(SetUpLogging, writes_records_to_desktop_log_in_the_line_format) {
  TempFolder dir;
  const auto logs = dir.path() / "logs";
  const auto result = set_up_logging(logs);
  EXPECT_EQ(result.log_folder, logs);
  EXPECT_FALSE(result.log_problem);
  info("vorn_desktop_lib::settings", "settings file = {}", "/x/settings.json");
  // The threshold depends on the target: the module's own info passes but its debug does not,
  // while reqwest needs at least a warning.
  debug("vorn_desktop_lib::daemon", "not written");
  info("reqwest::connect", "not written");
  warn("reqwest::connect", "written {}", 1);
  const auto text = read_text(logs / "desktop.log");
  const std::regex expected(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z INFO  vorn_desktop_lib::settings: settings file = /x/settings.json
\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z WARN  reqwest::connect: written 1
)");
  // regex_match must consume the whole text, so either of the unwanted records would fail it.
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST(SetUpLogging, falls_back_to_stdout_and_records_the_problem_once) {
  TempFolder dir;
  write_text(dir.path() / "home", "not a folder");
  testing::internal::CaptureStdout();
  const auto result = set_up_logging(dir.path() / "home" / "logs");
  warn("vorn_desktop_lib", "to stdout");
  const auto out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(result.log_folder);
  EXPECT_EQ(result.log_problem, "Not a directory (os error 20)");
  EXPECT_EQ(log_file_problem(), "Not a directory (os error 20)");
  EXPECT_TRUE(out.ends_with("Z WARN  vorn_desktop_lib: to stdout\n")) << out;
  // The first reason wins: a later one is turned down with false and leaves the stored text alone.
  EXPECT_FALSE(set_log_file_problem("a later reason"));
  EXPECT_EQ(log_file_problem(), "Not a directory (os error 20)");
  // Without a data home there is neither a file nor a problem.
  const auto none = set_up_logging(std::nullopt);
  EXPECT_FALSE(none.log_folder);
  EXPECT_FALSE(none.log_problem);
}

}  // namespace
}  // namespace vorn::desktop::log
