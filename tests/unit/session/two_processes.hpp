#pragma once

// Runs the same step in a forked child and in the test's process, started together
// by a byte through a pipe: what each end reports, the child's sent back through a
// second pipe. None when the child did not end well.

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace vorn::desktop::session::test {

// `step` gets 0 in this process and 1 in the child.
inline std::optional<std::array<std::string, 2>> run_in_two_processes(const std::function<std::string(int end)>& step) {
  int go[2];
  int back[2];
  if (::pipe(go) != 0) return std::nullopt;
  if (::pipe(back) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    char start = 0;
    if (::read(go[0], &start, 1) != 1) ::_exit(2);
    const std::string report = step(1);
    const bool sent = ::write(back[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
    ::_exit(sent ? 0 : 3);
  }
  ::close(back[1]);
  const bool started = ::write(go[1], "g", 1) == 1;
  std::array<std::string, 2> reports;
  if (started) reports[0] = step(0);
  char buffer[256];
  for (ssize_t n = 0; (n = ::read(back[0], buffer, sizeof buffer)) > 0;) {
    reports[1].append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  const bool reaped = ::waitpid(child, &status, 0) == child;
  ::close(go[0]);
  ::close(go[1]);
  ::close(back[0]);
  if (!started || !reaped || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return reports;
}

}  // namespace vorn::desktop::session::test
