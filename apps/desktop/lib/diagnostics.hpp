#pragma once

// The runtime diagnostics report: the runtime checks as data and a plain-text report
// the user can copy for support. The text leaves the program scrubbed: the user's
// profile folder is masked and the error-report redactor runs over it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/runtime_diagnostics.hpp"

namespace vorn::desktop {

using daemon::RuntimeCheck;

// What the report says of the daemon: its state word ("Starting", "Running",
// "Stopped", "Failed") and its code, if any.
struct DaemonSummary {
  std::string state_word;
  std::optional<std::string> code;
};

struct DiagnosticsInputs {
  std::string version;
  std::string install_folder;
  std::string data_folder;
  std::optional<std::string> log_problem;  // set when the program has no log file
  DaemonSummary daemon;
  std::vector<RuntimeCheck> checks;
};

// The profile variables the masking reads (USERPROFILE first, then HOME).
struct ProfileVariables {
  std::optional<std::string> userprofile;
  std::optional<std::string> home;
};

// Scrubs text of secrets; identity when no redactor is available.
using Redactor = std::function<std::string(std::string_view)>;

// The report lines, unscrubbed.
std::string report_text(const DiagnosticsInputs& inputs);

// Replaces every occurrence of the profile folder (written with backslashes or with
// slashes, in any ASCII letter case) by "%USERPROFILE%".
std::string mask_user_profile(std::string text, const ProfileVariables& profile);

// The scrubbed report.
std::string format_runtime_diagnostics(const DiagnosticsInputs& inputs,
                                       const ProfileVariables& profile,
                                       const Redactor& redactor);

}  // namespace vorn::desktop
