#pragma once

// The error-report client's shared object, and the road by which reports reach the
// client. This build carries no error-report client: none is ever started and
// nothing is sent, whatever crash_reports says. Test builds can place a recording
// client behind the switch, so that what would be sent can be read back. The
// object records the settings folder and the data home either way.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/named_lock.hpp"

namespace vorn::desktop::telemetry {

// One error-level message captured in a scope of its own: its tags (in the order
// they were set), its fingerprint and its text.
struct ErrorReport {
  std::vector<std::pair<std::string, std::string>> tags;
  std::vector<std::string> fingerprint;
  std::string message;

  void set_tag(std::string_view name, std::string_view value);
  // The tag's value, when set.
  [[nodiscard]] std::optional<std::string> tag(std::string_view name) const;

  friend bool operator==(const ErrorReport&, const ErrorReport&) = default;
};

class ReportClient {
 public:
  virtual ~ReportClient() = default;
  virtual void capture(const ErrorReport& report) = 0;
};

struct TelemetryState {
  std::filesystem::path settings_folder;
  std::optional<std::filesystem::path> data_home;
  bool client_running = false;
};

class Telemetry {
 public:
  explicit Telemetry(std::filesystem::path settings_folder);

  // Records the data home when given; starts the client when the flag is on and a
  // client can be had, closes a running client when the flag is off.
  void init(bool crash_reports, const std::optional<std::filesystem::path>& data_home);

  [[nodiscard]] bool is_enabled();
  [[nodiscard]] std::optional<std::filesystem::path> data_home();

 private:
  // A poisoned "telemetry state" lock is an unrecoverable internal error.
  NamedLock<TelemetryState> state_;
};

// Whether a report client is running in this process.
[[nodiscard]] bool reports_active();
// Sends the report through the running client; false (nothing sent) without one.
bool capture_report(const ErrorReport& report);

// The built-in error-report key of the desktop program (empty: reports cannot be sent).
std::string_view desktop_dsn();

#ifdef VORN_TEST_HOOKS
// Keeps every report it is given.
class RecordingReportClient final : public ReportClient {
 public:
  void capture(const ErrorReport& report) override;
  [[nodiscard]] std::vector<ErrorReport> reports() const;

 private:
  mutable std::mutex mutex_;
  std::vector<ErrorReport> reports_;
};

// The client that switching reports on starts from now on (null: none again). A
// client already running stays until reports are switched off.
void set_report_client_for_tests(std::shared_ptr<ReportClient> client);
#endif

}  // namespace vorn::desktop::telemetry
