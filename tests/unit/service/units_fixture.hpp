#pragma once

// The folder that stands for systemd's unit configuration in test builds, named by
// VORN_TEST_SYSTEMD_UNITS for this process and the daemons it starts.

#include <filesystem>
#include <string>

#include "scoped_env.hpp"
#include "temp_folder.hpp"

class SystemdStandIn {
 public:
  SystemdStandIn() { std::filesystem::create_directories(folder_.path() / "units" / "multi-user.target.wants"); }

  [[nodiscard]] std::filesystem::path units() const { return folder_.path() / "units"; }
  [[nodiscard]] std::string env_entry() const { return "VORN_TEST_SYSTEMD_UNITS=" + units().string(); }

  // The unit `name` holding `text`, enabled for multi-user.target when asked.
  void put(const std::string& name, const std::string& text, bool enabled = true) const {
    write_text(units() / name, text);
    if (enabled) write_text(units() / "multi-user.target.wants" / name, "");
  }

 private:
  TempFolder folder_;
  ScopedEnv env_{"VORN_TEST_SYSTEMD_UNITS", (folder_.path() / "units").c_str()};
};
