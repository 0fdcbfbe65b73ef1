// The desktop program as started with a session in its device store that a later
// sign-out fenced out (its auth-install.bin is gone): the set-up builds the session
// manager over that folder with the account-service stand-in as its service, and
// the manager records the daemon's sign-out as owed before the window is up.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "account_server.hpp"
#include "child_process.hpp"
#include "device/secret_store.hpp"
#include "scoped_env.hpp"
#include "session_fixture.hpp"
#include "temp_folder.hpp"
#include "x11_windows.hpp"

namespace {

namespace fs = std::filesystem;
namespace fixture = vorn::desktop::test;
namespace device = vorn::desktop::device;

const fixture::SessionDevice kDevice{"4IMNAHXMIOWBNKGPVMNQTSP2UM", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="};

bool window_shown(Display* display, pid_t pid) { return !top_level_windows_of(display, pid).empty(); }

// The plaintext of daemon-logout-owed.bin; none while there is none.
std::optional<std::string> daemon_marker(const fs::path& store) {
  const auto read = device::read_secret_store_file(store, "daemon-logout-owed.bin", false);
  if (!read || !*read) return std::nullopt;
  return std::string((*read)->view());
}

TEST(SessionStartProgram, a_fenced_session_leaves_the_daemon_sign_out_owed_once_the_window_is_up) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  const TempFolder temp;
  const fs::path state = temp.path() / "state";
  // The writer's protection key and the program's are one: both below this folder.
  const ScopedEnv state_home("XDG_STATE_HOME", state.c_str());
  const fs::path vorn_home = fs::canonical(temp.path()) / "vorn";
  const fs::path store = vorn_home / "device";
  fs::create_directories(store);
  fs::permissions(vorn_home, fs::perms::owner_all);
  fs::permissions(store, fs::perms::owner_all);
  const vorn::SecretBytes session = fixture::native_session(kDevice).serialize();
  ASSERT_TRUE(device::write_secret_store_file(device::make_secret_store(store), "session.bin", session.bytes()));

  const vorn::test::AccountServer server;
  ASSERT_TRUE(server.ready());
  ChildProcess program(VORN_DESKTOP_PROGRAM, {},
                       {"HOME=" + (temp.path() / "user").string(), "XDG_DATA_HOME=" + (temp.path() / "data").string(),
                        "XDG_CONFIG_HOME=" + (temp.path() / "config").string(), "XDG_STATE_HOME=" + state.string(),
                        "XDG_CACHE_HOME=" + (temp.path() / "cache").string(), "VORN_HOME=" + vorn_home.string(),
                        "VORN_TEST_DAEMON_STOPPED=1", "VORN_TEST_ACCOUNT_SERVICE=" + server.origin(),
                        "VORN_TEST_ACCOUNT_CA=" + server.ca_file().string(), "ASAN_OPTIONS=detect_leaks=0"},
                       fs::path(VORN_ARTIFACT_DIR) / "session_start_program.stderr.txt", "/dev/null");
  ASSERT_TRUE(program.started());

  const std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
  ASSERT_TRUE(display);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  // The window is mapped before the set-up step runs; the marker is its sign.
  const auto up = [&] { return window_shown(display.get(), program.pid()) && daemon_marker(store); };
  while (!up() && std::chrono::steady_clock::now() < deadline && program.running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(window_shown(display.get(), program.pid())) << "no window";
  EXPECT_EQ(daemon_marker(store), "1");

  const std::string log = read_text(vorn_home / "logs" / "desktop.log");
  EXPECT_NE(log.find("vorn_desktop_lib: device store = " + store.string() + "; cloud = " + server.origin() + "\n"),
            std::string::npos)
      << log;
  EXPECT_FALSE(fs::exists(store / "cli-logout-signout.bin"));

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0);
}

}  // namespace
