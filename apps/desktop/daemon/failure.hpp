#pragma once

// The diagnosis of a daemon that ended: the runtime failure line the runtime host
// writes to the daemon's standard error when a runtime operation refuses, read
// back, and the status a failed daemon's exit is published with.

#include <optional>
#include <string_view>

#include "daemon/start_error.hpp"
#include "daemon/status.hpp"

namespace vorn::desktop::daemon {

inline constexpr std::string_view kFailureMarker = "Verified native runtime is unavailable. [";

// The fields of a failure line. Every value is one of the program's own constant
// texts, never a view into the text that was read.
struct RuntimeFailure {
  std::string_view op;
  std::optional<std::string_view> check;
  std::optional<std::string_view> error_class;
  std::optional<std::string_view> reason;

  friend bool operator==(const RuntimeFailure&, const RuntimeFailure&) = default;
};

// The last failure line in the text, when it is whole and every field is known;
// nothing otherwise. Pure; never fails.
[[nodiscard]] std::optional<RuntimeFailure> parse_runtime_failure(std::string_view text);

// The failed status of an exit, from its detail ("(" exit status ")", and ": " and
// the captured standard error when there is any): a runtime-home refusal the user
// can act on gets its own code, anything else "daemon.exited". Logs the detail.
[[nodiscard]] DaemonStatus classify_daemon_exit(std::string_view detail);

// Failed, "daemon.exited": the daemon ended without a diagnosis of its own.
[[nodiscard]] DaemonStatus daemon_exited_status();

// The final status of a failed start attempt: "failed" with a runtime check's code
// and detail, or "stopped" with "daemon.start_failed" and the failure text as detail.
[[nodiscard]] DaemonStatus start_failure_status(const StartError& error);

// The monitor's Info line for a final status: the state's name and its message.
[[nodiscard]] std::string final_status_log_line(const DaemonStatus& status);

}  // namespace vorn::desktop::daemon
