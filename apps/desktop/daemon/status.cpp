/*
 * Builds daemon statuses for the common cases and renders a status in three text forms: compact
 * JSON for publishing, one line for the log, and a record form that names every field. The
 * builders set only what they are given and leave the rest at the struct's defaults, so an absent
 * optional field drops out of the JSON and shows as None in the record. Nothing here keeps state
 * or takes a lock.
 */
#include "daemon/status.hpp"

#include <array>

#include "json/text.hpp"
#include "runtime_error/runtime_error.hpp"

namespace vorn::desktop::daemon {
namespace {

// Indexed by the numeric value of DaemonState, as is the table below, so both must keep the enum's
// order; a value past the last entry makes at() throw.
constexpr std::array<std::string_view, 4> kTexts{"starting", "running", "stopped", "failed"};
constexpr std::array<std::string_view, 4> kLogTexts{"Starting", "Running", "Stopped", "Failed"};

// Writes its own leading comma, so it must follow a member already in the object. The key goes in
// unescaped and has to be plain text; only the value is quoted.
void put_text(std::string& out, std::string_view key, const std::optional<std::string>& value) {
  if (!value) return;
  out += ",\"";
  out += key;
  out += "\":";
  json::append_quoted(out, *value);
}

}  // namespace

std::string_view state_text(DaemonState state) { return kTexts.at(static_cast<std::size_t>(state)); }
std::string_view state_log_text(DaemonState state) { return kLogTexts.at(static_cast<std::size_t>(state)); }

std::string DaemonStatus::serialize() const {
  std::string out = "{\"state\":";
  json::append_quoted(out, state_text(state));
  put_text(out, "version", version);
  put_text(out, "base_url", base_url);
  if (pid) out += ",\"pid\":" + std::to_string(*pid);
  // Written even when false, unlike slow, so a reader finds this key in every payload.
  out += managed ? ",\"managed\":true" : ",\"managed\":false";
  put_text(out, "message", message);
  put_text(out, "code", code);
  put_text(out, "detail", detail);
  if (slow) out += ",\"slow\":true";
  out += '}';
  return out;
}

DaemonStatus bare_status(DaemonState state, std::optional<std::string> base_url) {
  DaemonStatus status;
  status.state = state;
  status.base_url = std::move(base_url);
  return status;
}

DaemonStatus failed_status(std::string code, std::string message) {
  DaemonStatus status;
  status.state = DaemonState::failed;
  status.code = std::move(code);
  status.message = std::move(message);
  return status;
}

DaemonStatus trust_refusal(std::string_view message) {
  return failed_status(std::string(kUntrustedCode), std::string(message));
}

std::string status_log_line(const DaemonStatus& status) {
  std::string line = "daemon status: ";
  line += state_log_text(status.state);
  if (status.code) line += " [" + *status.code + "]";
  if (status.message) line += " (" + *status.message + ")";
  return line;
}

std::string status_record_text(const DaemonStatus& status) {
  const auto text = [](const std::optional<std::string>& value) {
    return value ? "Some(" + runtime::debug_quoted(*value) + ")" : std::string("None");
  };
  const std::string pid = status.pid ? "Some(" + std::to_string(*status.pid) + ")" : std::string("None");
  return "DaemonStatus { state: " + std::string(state_log_text(status.state)) + ", version: " + text(status.version) +
         ", base_url: " + text(status.base_url) + ", pid: " + pid + ", managed: " + (status.managed ? "true" : "false") +
         ", message: " + text(status.message) + ", code: " + text(status.code) + ", detail: " + text(status.detail) +
         ", slow: " + (status.slow ? "true" : "false") + " }";
}

}  // namespace vorn::desktop::daemon
