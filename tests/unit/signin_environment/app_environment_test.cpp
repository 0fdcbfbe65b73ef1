// The application's sign-in environment over the framework's core without windows:
// the browser opened through a stand-in `xdg-open` on PATH that records its
// arguments, the opener missing, and the clock on the session's fixed time.

#include "lib/signin_environment.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "framework/app.hpp"
#include "framework/core.hpp"
#include "scoped_env.hpp"
#include "session/wall_clock.hpp"
#include "signin/browser_fields.hpp"
#include "temp_folder.hpp"

namespace vorn::desktop {
namespace {

namespace fs = std::filesystem;

class AppEnvironment : public ::testing::Test {
 protected:
  std::shared_ptr<fw::detail::Core> core_ = std::make_shared<fw::detail::Core>();
  fw::AppHandle app{core_};
  std::shared_ptr<signin::SigninEnvironment> env = make_app_signin_environment(app);
  TempFolder folder;
};

TEST_F(AppEnvironment, opens_the_authorize_address_as_the_opener_s_one_argument) {
  const fs::path bin = folder.path() / "bin";
  fs::create_directory(bin);
  const fs::path record = folder.path() / "opened";
  // The record is renamed into place whole, so the wait sees all of it or nothing.
  write_text(bin / "xdg-open", "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > " + record.string() + ".part\nmv " +
                                   record.string() + ".part " + record.string() + "\n");
  ::chmod((bin / "xdg-open").c_str(), 0700);
  const ScopedEnv path("PATH", (bin.string() + ":/usr/bin:/bin").c_str());

  EXPECT_FALSE(env->open_browser(signin::authorize_address("ABCDE-FGHJK")));
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(record) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(read_text(record), "1|https://vorn.example/account/authorize#code=ABCDE-FGHJK|");
}

TEST_F(AppEnvironment, reports_a_browser_that_cannot_be_opened) {
  const ScopedEnv path("PATH", folder.path().c_str());
  EXPECT_TRUE(env->open_browser(signin::authorize_address("ABCDE-FGHJK")));
}

TEST_F(AppEnvironment, tells_the_session_clock_s_time_in_milliseconds_and_the_machine_s_name) {
  session::set_now_unix_seconds_for_tests(1'900'000'000);
  EXPECT_EQ(env->now_ms(), 1'900'000'000'000);
  session::set_now_unix_seconds_for_tests(std::nullopt);
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const std::int64_t now = env->now_ms();
  EXPECT_GE(now, before);
  EXPECT_LT(now, before + 60'000);
  EXPECT_EQ(env->device_name(), signin::machine_display_name());
}

}  // namespace
}  // namespace vorn::desktop
