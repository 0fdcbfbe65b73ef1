/*
 * Holds the process's one client slot behind a mutex and carries reports to whatever client runs
 * in it. Telemetry::init works the switch, and capture_report and reports_active read the slot
 * directly, so reporting code needs no Telemetry object. When both locks are needed, the Telemetry
 * state is locked first and the slot second.
 */
#include "telemetry/telemetry.hpp"

#include <mutex>
#include <utility>

namespace vorn::desktop::telemetry {
namespace {

// The process's report client, like the report library's own global hub: reports
// from any module go to the one client that the switch started.
struct ClientSlot {
  std::mutex mutex;
  std::shared_ptr<ReportClient> running;
  std::shared_ptr<ReportClient> available;  // what switching on starts; none in this build
};

ClientSlot& client_slot() {
  static ClientSlot slot;
  return slot;
}

// Starts the available client, or closes the running one; whether one runs now.
bool switch_client(bool on) {
  ClientSlot& slot = client_slot();
  const std::scoped_lock lock(slot.mutex);
  if (!on) {
    slot.running.reset();
  } else if (!slot.running) {
    // A client that already runs is kept, even if another has become available since.
    slot.running = slot.available;
  }
  return slot.running != nullptr;
}

}  // namespace

void ErrorReport::set_tag(std::string_view name, std::string_view value) {
  for (auto& [key, held] : tags) {
    if (key == name) {
      // The tag is replaced in place, so it keeps its position in the order.
      held = std::string(value);
      return;
    }
  }
  tags.emplace_back(std::string(name), std::string(value));
}

std::optional<std::string> ErrorReport::tag(std::string_view name) const {
  for (const auto& [key, value] : tags) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::string_view desktop_dsn() { return VORN_SENTRY_DSN_DESKTOP; }

Telemetry::Telemetry(std::filesystem::path settings_folder)
    : state_("telemetry state", TelemetryState{std::move(settings_folder), std::nullopt, false}) {}

void Telemetry::init(bool crash_reports, const std::optional<std::filesystem::path>& data_home) {
  auto state = state_.lock_or_die();
  if (data_home) {
    // Without a data home the one recorded earlier stays.
    state->data_home = *data_home;
  }
  state->client_running = switch_client(crash_reports);
}

// Tells what this object's last init left behind, while reports_active looks at the slot itself.
bool Telemetry::is_enabled() { return state_.lock_or_die()->client_running; }

std::optional<std::filesystem::path> Telemetry::data_home() { return state_.lock_or_die()->data_home; }

bool reports_active() {
  ClientSlot& slot = client_slot();
  const std::scoped_lock lock(slot.mutex);
  return slot.running != nullptr;
}

bool capture_report(const ErrorReport& report) {
  std::shared_ptr<ReportClient> client;
  {
    ClientSlot& slot = client_slot();
    const std::scoped_lock lock(slot.mutex);
    // The shared pointer is copied so that capture runs outside the slot's lock: a slow client
    // does not hold up the switch, and one switched off meanwhile lives until the call ends.
    client = slot.running;
  }
  if (!client) return false;
  client->capture(report);
  return true;
}

#ifdef VORN_TEST_HOOKS
void RecordingReportClient::capture(const ErrorReport& report) {
  const std::scoped_lock lock(mutex_);
  reports_.push_back(report);
}

std::vector<ErrorReport> RecordingReportClient::reports() const {
  const std::scoped_lock lock(mutex_);
  return reports_;
}

void set_report_client_for_tests(std::shared_ptr<ReportClient> client) {
  ClientSlot& slot = client_slot();
  const std::scoped_lock lock(slot.mutex);
  slot.available = std::move(client);
}
#endif

}  // namespace vorn::desktop::telemetry
