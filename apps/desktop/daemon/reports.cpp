/*
 * Turns two supervision events, a failed runtime check and the exit of a daemon child, into
 * telemetry error reports. Both functions return before building anything while reports are off;
 * otherwise they fill in tags and a message, and hand the report to the telemetry client.
 */
#include "daemon/reports.hpp"

#include <string>

#include "daemon/failure.hpp"
#include "telemetry/telemetry.hpp"

namespace vorn::desktop::daemon {

void report_runtime_check_failure(std::string_view code) {
  if (!telemetry::reports_active()) return;
  telemetry::ErrorReport report;
  report.set_tag("component", "runtime");
  report.set_tag("daemon_status_code", code);
  report.fingerprint = {"runtime-check", std::string(code)};
  report.message = "runtime check failed: " + std::string(code);
  telemetry::capture_report(report);
}

void report_daemon_exit(std::int32_t code, std::string_view captured) {
  if (!telemetry::reports_active()) return;
  telemetry::ErrorReport report;
  report.set_tag("component", "vornd");
  report.set_tag("exit_code", std::to_string(code));
  // Without a runtime failure line in the captured text no fingerprint is set here. With one, a
  // missing check is written as "none", so the fingerprint has three parts either way.
  if (const auto failure = parse_runtime_failure(captured)) {
    report.set_tag("op", failure->op);
    if (failure->check) report.set_tag("check", *failure->check);
    if (failure->error_class) report.set_tag("class", *failure->error_class);
    if (failure->reason) report.set_tag("reason", *failure->reason);
    report.fingerprint = {"native-refusal", std::string(failure->op), std::string(failure->check.value_or("none"))};
  }
  report.message = "vornd exited with code " + std::to_string(code);
  if (!captured.empty()) report.message += ": " + std::string(captured);
  telemetry::capture_report(report);
}

}  // namespace vorn::desktop::daemon
