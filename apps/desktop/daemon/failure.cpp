/*
 * Reads the runtime failure line back out of a daemon's error text and builds the statuses for a
 * child that ended or never started. parse_runtime_failure accepts only known keys and answers
 * with texts from constant tables. classify_daemon_exit turns the error class it finds into a
 * status code, with "daemon.exited" as the fallback. start_failure_status serves attempts that
 * failed with a StartError instead.
 */
#include "daemon/failure.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <string>

#include "log/log.hpp"
#include "runtime_error/failure_vocabulary.hpp"
#include "runtime_error/operation_table.hpp"

namespace vorn::desktop::daemon {
namespace {

constexpr std::string_view kCouldNotStart = "The background service could not start.";
constexpr std::string_view kStoppedUnexpectedly = "The background service stopped unexpectedly.";
constexpr std::string_view kRuntimeChecksFailed =
    "Vorn's runtime did not pass its startup security checks; the runtime diagnostics report says which one";

// The operation names: the bridge's "unknown" for a number it does not know, then
// its table.
constexpr std::array<std::string_view, vorn::runtime::kRuntimeOperationCount + 1> kOperations = [] {
  std::array<std::string_view, vorn::runtime::kRuntimeOperationCount + 1> names{};
  names[0] = "unknown";
  for (std::size_t i = 0; i < vorn::runtime::kRuntimeOperations.size(); ++i) {
    const auto& op = vorn::runtime::kRuntimeOperations[i];
    // Entry i of the table lands at i + 1, behind "unknown". name_size counts one character more
    // than the name, which the view leaves off.
    names[i + 1] = std::string_view(op.name, op.name_size - 1);
  }
  return names;
}();

// "os", "kind", "installed" and "registered" are accepted so that a line holding them still
// parses, but their values are not looked at or kept.
constexpr std::array<std::string_view, 8> kKeys = {"op",    "os",     "kind",      "check",
                                                   "class", "reason", "installed", "registered"};

// The table's own constant equal to the value, byte for byte.
template <std::size_t N>
std::optional<std::string_view> constant_of(const std::array<std::string_view, N>& table, std::string_view value) {
  const auto it = std::find(table.begin(), table.end(), value);
  if (it == table.end()) return std::nullopt;
  return *it;
}

// The text without its trailing characters of the White_Space property; an
// invalid sequence counts as text.
std::string_view strip_trailing_white_space(std::string_view text) {
  auto end = static_cast<std::int32_t>(text.size());
  while (end > 0) {
    std::int32_t at = end;
    UChar32 c = 0;
    // U8_PREV moves `at` back to the start of the character before it and makes c negative for an
    // ill-formed sequence, which ends the trimming.
    U8_PREV(reinterpret_cast<const std::uint8_t*>(text.data()), 0, at, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = at;
  }
  return text.substr(0, static_cast<std::size_t>(end));
}

// A field's value when the table knows it; a second field of its key ends the parse.
template <std::size_t N>
bool hold(std::optional<std::string_view>& held, const std::array<std::string_view, N>& table,
          std::string_view value) {
  if (held) return false;
  // A value the table lacks leaves the field empty and the parse goes on; only a repeated field is
  // refused here.
  held = constant_of(table, value);
  return true;
}

}  // namespace

// Searches from the end, so of several failure lines the last counts. For "op=unknown os=linux]"
// and a newline after the marker, the newline and the bracket go, op is held, os is passed over,
// and the result has only op set.
std::optional<RuntimeFailure> parse_runtime_failure(std::string_view text) {
  const auto marker = text.rfind(kFailureMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  // White space goes first, as the closing bracket must be the last character; text cut off before
  // it, or followed by more output, gives nothing.
  std::string_view rest = strip_trailing_white_space(text.substr(marker + kFailureMarker.size()));
  if (rest.empty() || rest.back() != ']') return std::nullopt;
  rest.remove_suffix(1);

  std::optional<std::string_view> op, check, error_class, reason;
  while (true) {
    const auto blank = rest.find(' ');
    // For the last field blank is npos, and substr then takes all that remains. Two blanks in a
    // row make an empty piece, which has no '=' and ends the parse.
    const std::string_view piece = rest.substr(0, blank);
    const auto equals = piece.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view key = piece.substr(0, equals);
    const std::string_view value = piece.substr(equals + 1);
    // The bounds are the lengths of the shortest key, "op", and the longest, "registered", so
    // other lengths are refused before the table is searched.
    if (key.size() < 2 || key.size() > 10 || !constant_of(kKeys, key)) return std::nullopt;
    if (key == "op") {
      if (op) return std::nullopt;
      op = constant_of(kOperations, value);
      // Stricter than the other fields: an operation the table does not know voids the whole line.
      if (!op) return std::nullopt;
    } else if (key == "check") {
      if (!hold(check, vorn::runtime::kFailureChecks, value)) return std::nullopt;
    } else if (key == "class") {
      if (!hold(error_class, vorn::runtime::kFailureClasses, value)) return std::nullopt;
    } else if (key == "reason") {
      if (!hold(reason, vorn::runtime::kFailureFindings, value)) return std::nullopt;
    }
    if (blank == std::string_view::npos) break;
    rest.remove_prefix(blank + 1);
  }
  if (!op) return std::nullopt;
  return RuntimeFailure{*op, check, error_class, reason};
}

DaemonStatus classify_daemon_exit(std::string_view detail) {
  const auto failure = parse_runtime_failure(detail);
  // Empty both when no line was parsed and when the line had no known class; either way the code
  // stays "daemon.exited".
  const std::string_view error_class = failure && failure->error_class ? *failure->error_class : "";
  std::string_view code = "daemon.exited";
  if (error_class == "runtime.home_registered_elsewhere") {
    code = "runtime.home_registered_elsewhere";
  } else if (error_class == "runtime.home_repair_failed") {
    // failure holds a value here, because error_class is only non-empty when it does. A missing
    // reason compares unequal and gives the general repair code.
    code = failure->reason == "repair_denied" ? "runtime.home_repair_denied" : "runtime.home_repair_failed";
  }
  log::warn(kLogTarget, "vornd exited: {}", detail);
  // The runtime-home codes mean that the daemon refused to start, so they get the start message
  // and not the one for an unexpected stop.
  const std::string_view message = code == "daemon.exited" ? kStoppedUnexpectedly : kCouldNotStart;
  return failed_status(std::string(code), std::string(message));
}

DaemonStatus daemon_exited_status() {
  return failed_status("daemon.exited", std::string(kStoppedUnexpectedly));
}

DaemonStatus start_failure_status(const StartError& error) {
  if (const StartError::Runtime* runtime = error.as_runtime()) {
    DaemonStatus status = failed_status(runtime->code, std::string(kRuntimeChecksFailed));
    status.detail = runtime->detail;
    return status;
  }
  DaemonStatus status;
  status.state = DaemonState::stopped;
  status.message = std::string(kCouldNotStart);
  status.code = "daemon.start_failed";
  // Relies on a StartError that is not a runtime one having the other form, since the pointer is
  // used unchecked.
  status.detail = error.as_other()->text;
  return status;
}

std::string final_status_log_line(const DaemonStatus& status) {
  std::string line = "daemon status: ";
  line += state_log_text(status.state);
  if (status.message) line += " (" + *status.message + ")";
  return line;
}

}  // namespace vorn::desktop::daemon
