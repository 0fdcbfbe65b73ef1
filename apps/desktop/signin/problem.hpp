#pragma once

// Why a sign-in attempt failed or stopped, and the failure of one sign-in step.

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorn::desktop::signin {

inline constexpr std::string_view kLogTarget = "vorn_desktop_lib::signin";

// The values keep their order: the status and the log lines name them by index.
// No problem is an empty std::optional.
enum class SigninProblem : std::uint8_t {
  Offline,
  TimedOut,
  Cancelled,
  SignedOut,
  CliLogout,
  RateLimited,
  DeviceLimit,
  DeviceKeyConflict,
  DeviceKxConflict,
  DeviceNotMatched,
  DaemonUpdateRequired,
  DaemonKeysUnreadable,
  Workspace,
  ServiceUnavailable,
  Unavailable,
};

// The status JSON's text: "offline" ... "unavailable".
[[nodiscard]] std::string_view problem_text(SigninProblem problem);
// The name log lines use: "Offline" ... "Unavailable".
[[nodiscard]] std::string_view problem_log_name(SigninProblem problem);

// The failure of one sign-in step. A superseded attempt reports nothing; `at_create`
// is set only by the retry routine.
struct SigninFailure {
  SigninProblem problem = SigninProblem::Unavailable;
  bool superseded = false;
  bool at_create = false;

  friend bool operator==(const SigninFailure&, const SigninFailure&) = default;
};

}  // namespace vorn::desktop::signin
