#include "telemetry/telemetry.hpp"

#include <utility>

namespace vorn::desktop::telemetry {

std::string_view desktop_dsn() { return VORN_SENTRY_DSN_DESKTOP; }

Telemetry::Telemetry(std::filesystem::path settings_folder)
    : state_("telemetry state", TelemetryState{std::move(settings_folder), std::nullopt, false}) {}

void Telemetry::init(bool /*crash_reports*/, const std::optional<std::filesystem::path>& data_home) {
  auto state = state_.lock_or_die();
  if (data_home) {
    state->data_home = *data_home;
  }
  // The report client is not part of this build: whatever the flag says, no client
  // starts, so none is ever running to be closed.
}

bool Telemetry::is_enabled() { return state_.lock_or_die()->client_running; }

std::optional<std::filesystem::path> Telemetry::data_home() { return state_.lock_or_die()->data_home; }

}  // namespace vorn::desktop::telemetry
