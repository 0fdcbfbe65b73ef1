#pragma once

// The daemon's status as the desktop publishes it: the payload of the daemon:status
// event and the reply of daemon_status. A plain value, copied freely.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::desktop::daemon {

inline constexpr std::string_view kLogTarget = "vorn_desktop_lib::daemon";
inline constexpr std::string_view kStatusEvent = "daemon:status";

inline constexpr std::string_view kUntrustedCode = "daemon.untrusted";
// The trust refusals: an adopted daemon that is no longer the one adopted, and a
// daemon this program can vouch for neither as its child nor as adopted.
inline constexpr std::string_view kChangedIdentityMessage =
    "The connection to the background service changed. Try again.";
inline constexpr std::string_view kUntrustedDaemonMessage =
    "Vorn cannot trust the background service that is running. If someone else on this computer has Vorn "
    "open, they need to close it first. Otherwise close other Vorn windows, then try again.";

enum class DaemonState : std::uint8_t { starting, running, stopped, failed };

// "starting", "running", "stopped", "failed".
[[nodiscard]] std::string_view state_text(DaemonState state);
// "Starting", "Running", "Stopped", "Failed": the log's form.
[[nodiscard]] std::string_view state_log_text(DaemonState state);

struct DaemonStatus {
  DaemonState state = DaemonState::starting;
  std::optional<std::string> version;
  std::optional<std::string> base_url;
  std::optional<std::uint32_t> pid;
  bool managed = false;
  std::optional<std::string> message;
  std::optional<std::string> code;
  std::optional<std::string> detail;
  bool slow = false;

  // Compact JSON, keys in field order; absent fields and a false "slow" left out.
  [[nodiscard]] std::string serialize() const;

  friend bool operator==(const DaemonStatus&, const DaemonStatus&) = default;
};

// That state with the base URL, when given, and nothing else.
[[nodiscard]] DaemonStatus bare_status(DaemonState state, std::optional<std::string> base_url = std::nullopt);

// State failed with that code and message and nothing else.
[[nodiscard]] DaemonStatus failed_status(std::string code, std::string message);

// The trust check's refusal with one of the two messages above.
[[nodiscard]] DaemonStatus trust_refusal(std::string_view message);

// The status in record form: "DaemonStatus { state: Running, version: Some(\"0.3.21\"),
// ..., slow: false }", every field named, absent ones as None.
[[nodiscard]] std::string status_record_text(const DaemonStatus& status);

// "daemon status: {}{}{}": the log text, " [code]" and " (message)" when present.
[[nodiscard]] std::string status_log_line(const DaemonStatus& status);

}  // namespace vorn::desktop::daemon
