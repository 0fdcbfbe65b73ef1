#pragma once

// Starts the home probe as a child of the test.

#include <filesystem>
#include <memory>
#include <string>

#include "child_process.hpp"

inline std::unique_ptr<ChildProcess> start_home_probe(const std::string& command, const std::filesystem::path& home) {
  // A killed probe cannot run its leak check, and a finished one has nothing to report.
  return std::make_unique<ChildProcess>(VORN_HOME_PROBE_PATH, std::vector<std::string>{command, home.string()},
                                        std::vector<std::string>{"ASAN_OPTIONS=detect_leaks=0"},
                                        std::filesystem::path(VORN_ARTIFACT_DIR) / "home-probe.stderr.txt",
                                        "/dev/null", ChildProcess::StderrMode::append);
}
