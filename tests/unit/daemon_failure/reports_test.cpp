// The error reports behind the Telemetry switch, read back from the test build's
// recording client.

#include <gtest/gtest.h>

#include <memory>

#include "daemon/reports.hpp"
#include "telemetry/telemetry.hpp"
#include "temp_folder.hpp"

namespace {

using vorn::desktop::telemetry::ErrorReport;
using vorn::desktop::telemetry::RecordingReportClient;
using vorn::desktop::telemetry::Telemetry;

TEST(RuntimeCheckReport, one_report_with_the_code_while_reports_are_on_and_none_once_they_are_off) {
  TempFolder settings;
  auto recorder = std::make_shared<RecordingReportClient>();
  // Set before init(), since the switch stays off when no client is behind it, as the next test
  // shows.
  vorn::desktop::telemetry::set_report_client_for_tests(recorder);
  Telemetry telemetry(settings.path());

  telemetry.init(true, settings.path());
  ASSERT_TRUE(telemetry.is_enabled());
  vorn::desktop::daemon::report_runtime_check_failure("runtime.payload_tampered");
  // Fatal on a mismatch, because front() on an empty list is undefined.
  ASSERT_EQ(recorder->reports().size(), 1U);
  const ErrorReport report = recorder->reports().front();
  // The tags are compared as an ordered list, so their order counts as well as their content. The
  // code appears in the tag, the fingerprint and the message alike.
  EXPECT_EQ(report.tags, (std::vector<std::pair<std::string, std::string>>{
                             {"component", "runtime"}, {"daemon_status_code", "runtime.payload_tampered"}}));
  EXPECT_EQ(report.fingerprint, (std::vector<std::string>{"runtime-check", "runtime.payload_tampered"}));
  EXPECT_EQ(report.message, "runtime check failed: runtime.payload_tampered");

  // The recorder stays installed, so a count that remains at 1 shows that the switch held the
  // second report back, not a lack of a client.
  telemetry.init(false, std::nullopt);
  EXPECT_FALSE(telemetry.is_enabled());
  vorn::desktop::daemon::report_runtime_check_failure("runtime.payload_tampered");
  EXPECT_EQ(recorder->reports().size(), 1U);
  // The client outlives this test's Telemetry unless it is cleared, and later tests in the same
  // process would find it.
  vorn::desktop::telemetry::set_report_client_for_tests(nullptr);
}

TEST(RuntimeCheckReport, without_a_client_behind_the_switch_reports_stay_off_and_nothing_is_sent) {
  TempFolder settings;
  vorn::desktop::telemetry::set_report_client_for_tests(nullptr);
  Telemetry telemetry(settings.path());
  // Asking for reports is not enough: with no client the switch reads as off, and capture_report()
  // gives false for a report it did not send.
  telemetry.init(true, settings.path());
  EXPECT_FALSE(telemetry.is_enabled());
  EXPECT_FALSE(vorn::desktop::telemetry::reports_active());
  EXPECT_FALSE(vorn::desktop::telemetry::capture_report(ErrorReport{}));
}

}  // namespace
