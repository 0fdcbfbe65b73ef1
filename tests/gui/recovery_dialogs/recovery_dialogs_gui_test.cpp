// The recovery file's save chooser on a real X server (Xvfb), without scripted
// answers: the probe program runs the chooser as the sync-key commands do; the X
// helper finds its top-level window by title and closes it as a window manager
// does (WM_DELETE_WINDOW), which the chooser answers as cancelled.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kTitle = "Save the Vorn recovery file";

// Today's local date as the default name spells it.
std::string default_name_now() {
  const std::time_t now = std::time(nullptr);
  std::tm date{};
  localtime_r(&now, &date);
  char name[64];
  std::strftime(name, sizeof name, "vorn-recovery-%Y-%m-%d.txt", &date);
  return name;
}

int run_helper(const std::vector<std::string>& steps) {
  std::string command = VORN_X11_HELPER;
  for (const auto& step : steps) command += " '" + step + "'";
  return std::system(command.c_str());
}

TEST(RecoveryChooserGui, the_save_chooser_shows_its_title_and_default_name_and_a_close_cancels_it) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  TempFolder home;
  const fs::path documents = home.path() / "Documents";
  fs::create_directories(documents);
  fs::create_directories(home.path() / ".config");
  write_text(home.path() / ".config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n");

  const std::string before = default_name_now();
  ChildProcess probe(VORN_RECOVERY_PROBE, {},
                     {"HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + (home.path() / ".config").string(),
                      "XDG_DATA_HOME=" + (home.path() / ".local/share").string(),
                      "XDG_CACHE_HOME=" + (home.path() / ".cache").string(), "VORN_TEST_DIALOG_ANSWERS=",
                      "GTK_USE_PORTAL=0", "NO_AT_BRIDGE=1"},
                     VORN_ARTIFACT_DIR "/recovery-dialog-probe.stderr.txt", VORN_LSAN_SUPPRESSIONS);
  ASSERT_TRUE(probe.started());
  const auto shown = probe.wait_for("SHOWN ");
  ASSERT_TRUE(shown.has_value()) << "no chooser was shown";
  const std::string after = default_name_now();
  EXPECT_EQ(*shown, std::string("SHOWN ") + kTitle);
  const auto name = probe.wait_for("NAME ");
  ASSERT_TRUE(name.has_value());
  EXPECT_TRUE(*name == "NAME " + before || *name == "NAME " + after) << *name;
  EXPECT_EQ(probe.wait_for("FOLDER "), std::optional<std::string>("FOLDER " + documents.string()));

  EXPECT_EQ(run_helper({std::string("shown=") + kTitle, "close", std::string("gone=") + kTitle}), 0)
      << "the chooser's top-level window, closed as a window manager closes it";
  EXPECT_EQ(probe.wait_for("ANSWER "), std::optional<std::string>("ANSWER cancelled"));
  const auto status = probe.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

}  // namespace
