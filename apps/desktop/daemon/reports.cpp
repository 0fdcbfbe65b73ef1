#include "daemon/reports.hpp"

#include <string>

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

}  // namespace vorn::desktop::daemon
