#pragma once

// A fixture tree for the runtime checks: a resource folder holding a signed payload
// of this version (its vornd the daemon test program), a data home, HOME and the XDG
// base folders inside the test folder, the process log captured and error reports
// recorded.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <vorn/version.hpp>

#include "capture_log.hpp"
#include "daemon/runtime_checks.hpp"
#include "daemon_homes.hpp"
#include "telemetry/telemetry.hpp"

class RuntimeCheckFixture : public ::testing::Test {
 protected:
  RuntimeCheckFixture() {
    std::filesystem::create_directories(data_home);
    std::filesystem::permissions(data_home, std::filesystem::perms::owner_all);
    vorn::desktop::telemetry::set_report_client_for_tests(reports);
    telemetry.init(true, temp.path());
  }
  ~RuntimeCheckFixture() override {
    telemetry.init(false, std::nullopt);
    vorn::desktop::telemetry::set_report_client_for_tests(nullptr);
  }

  [[nodiscard]] std::vector<vorn::desktop::telemetry::ErrorReport> recorded() const { return reports->reports(); }

  // The one recorded report is the runtime check report of `code`.
  void expect_one_report(const std::string& code) const {
    const auto all = recorded();
    ASSERT_EQ(all.size(), 1U);
    EXPECT_EQ(all[0].tag("component"), "runtime");
    EXPECT_EQ(all[0].tag("daemon_status_code"), code);
  }

  [[nodiscard]] bool logged(const std::string& line) const {
    for (const auto& l : log.lines()) {
      if (l == line) return true;
    }
    return false;
  }

  [[nodiscard]] vorn::desktop::daemon::StartResult<vorn::desktop::daemon::InstalledRuntime> run_task() {
    return vorn::desktop::daemon::protect_install_folder(resources, vorn::kVersion);
  }

  // The payload verified from a protected resource folder, kept in `installed`.
  void verify_payload() {
    ASSERT_EQ(::chmod(resources.c_str(), 0700), 0);
    auto verified = run_task();
    ASSERT_TRUE(verified);
    installed.emplace(std::move(*verified));
  }

  TempFolder temp;
  std::filesystem::path resources = temp.path() / "apps" / "vorn";
  std::filesystem::path data_home = temp.path() / "data" / "Vorn";
  ScopedEnv key_{"VORN_TEST_RUNTIME_RELEASE_KEY", daemon_release_key().public_key().c_str()};
  ScopedEnv home_{"HOME", (temp.path() / "user").c_str()};
  ScopedEnv config_{"XDG_CONFIG_HOME", nullptr};
  ScopedEnv data_{"XDG_DATA_HOME", nullptr};
  ScopedEnv state_{"XDG_STATE_HOME", nullptr};
  ScopedEnv cache_{"XDG_CACHE_HOME", nullptr};
  PayloadFixture payload{daemon_release_key(), VORN_DAEMON_TEST_PROGRAM, std::string(vorn::kVersion), resources};
  std::shared_ptr<vorn::desktop::telemetry::RecordingReportClient> reports =
      std::make_shared<vorn::desktop::telemetry::RecordingReportClient>();
  vorn::desktop::telemetry::Telemetry telemetry{temp.path()};
  CapturedLog log;
  std::optional<vorn::desktop::daemon::InstalledRuntime> installed;
};
