#pragma once

// Runs the protection probe, as another user when asked, and returns its one line.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "temp_folder.hpp"

// The probe is copied into a folder every user may enter: the build folder may lie
// where another user cannot reach it.
class Probe {
 public:
  Probe() {
    ::chmod(folder_.path().c_str(), 0755);
    std::filesystem::copy_file(VORN_PROBE_PATH, program_);
    ::chmod(program_.c_str(), 0755);
  }

  // The probe's line; `setpriv` options (empty: run as this process's user).
  std::optional<std::string> run(const std::vector<std::string>& args, const std::vector<std::string>& setpriv = {}) {
    std::vector<std::string> all = setpriv;
    all.push_back(program_.string());
    all.insert(all.end(), args.begin(), args.end());
    // The probe's leak check cannot stop a process whose ids differ; it runs briefly.
    ChildProcess child(setpriv.empty() ? program_.string() : "/usr/bin/setpriv",
                       setpriv.empty() ? args : all, {"ASAN_OPTIONS=detect_leaks=0"},
                       std::filesystem::path(VORN_ARTIFACT_DIR) / "protection-probe.stderr.txt", "/dev/null");
    if (!child.started()) return std::nullopt;
    auto line = child.wait_for("");
    child.wait_exit();
    return line;
  }

  [[nodiscard]] const std::filesystem::path& folder() const { return folder_.path(); }

 private:
  TempFolder folder_;
  std::filesystem::path program_ = folder_.path() / "probe";
};

// Runs as the unprivileged "nobody" account.
inline const std::vector<std::string> kAsNobody = {"--reuid=65534", "--regid=65534", "--clear-groups"};
