#pragma once

// The output of a probe program: one line per event on standard output, flushed at
// once so the test reading it never waits on a buffer.

#include <cstdio>
#include <string>

#include "runtime_error/diagnostics.hpp"

inline int report(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  return 0;
}

// "error=" and the failure's diagnostics; the probe's exit status is 1.
inline int report_error(const vorn::runtime::IoError& error) {
  report("error=" + vorn::runtime::format_diagnostics(error));
  return 1;
}
