#pragma once

// The error-report client's shared object. This build carries no error-report
// client: none is ever started and nothing is sent, whatever crash_reports says. The
// object still records the settings folder and the data home.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/named_lock.hpp"

namespace vorn::desktop::telemetry {

struct TelemetryState {
  std::filesystem::path settings_folder;
  std::optional<std::filesystem::path> data_home;
  bool client_running = false;
};

class Telemetry {
 public:
  explicit Telemetry(std::filesystem::path settings_folder);

  // Records the data home when given; starts the client when the flag is on and a key
  // is configured, closes a running client when the flag is off.
  void init(bool crash_reports, const std::optional<std::filesystem::path>& data_home);

  [[nodiscard]] bool is_enabled();
  [[nodiscard]] std::optional<std::filesystem::path> data_home();

 private:
  // A poisoned "telemetry state" lock is an unrecoverable internal error.
  NamedLock<TelemetryState> state_;
};

// The built-in error-report key of the desktop program (empty: reports cannot be sent).
std::string_view desktop_dsn();

}  // namespace vorn::desktop::telemetry
