/*
 * Reduces a wait status to log text and to one signed code whose negative values are signals, and
 * judges from that code alone whether the end was asked for.
 */
#include "daemon/exit_status.hpp"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>

namespace vorn::desktop::daemon {
namespace {

constexpr std::uint32_t kControlCExit = 0xC000013AU;
constexpr std::uint32_t kDebuggerTerminate = 0x40010004U;

// sigabbrev_np leaves out the prefix and gives null for a number it does not know: 15 yields
// "TERM", written as "SIGTERM".
std::string signal_name(int signal) {
  const char* abbreviation = ::sigabbrev_np(signal);
  return abbreviation != nullptr ? "SIG" + std::string(abbreviation) : "unknown";
}

}  // namespace

std::string exit_status_text(int wait_status) {
  if (WIFSIGNALED(wait_status)) {
    const int signal = WTERMSIG(wait_status);
    return "signal: " + std::to_string(signal) + " (" + signal_name(signal) + ")";
  }
  return "exit code: " + std::to_string(WEXITSTATUS(wait_status));
}

std::int32_t exit_code_of(int wait_status) {
  if (WIFSIGNALED(wait_status)) return -WTERMSIG(wait_status);
  return WEXITSTATUS(wait_status);
}

std::string exit_code_hex(std::int32_t code) {
  // Two characters of prefix, eight digits and the terminator make 11; -15 becomes "0xfffffff1".
  std::array<char, 11> text{};
  std::snprintf(text.data(), text.size(), "0x%08x", static_cast<unsigned>(static_cast<std::uint32_t>(code)));
  return text.data();
}

bool is_requested_termination(std::int32_t code) {
  // Compared as unsigned bits, because kControlCExit is above the largest signed 32-bit value.
  const auto bits = static_cast<std::uint32_t>(code);
  return bits == kControlCExit || bits == kDebuggerTerminate || code == -SIGINT || code == -SIGTERM ||
         code == -SIGHUP;
}

}  // namespace vorn::desktop::daemon
