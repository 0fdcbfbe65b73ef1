/*
 * Builds a plain-text report and scrubs it in two stages: the profile folder is masked first, then
 * the redactor, if there is one, runs over the result. format_runtime_diagnostics joins the
 * stages; report_text alone returns the raw lines, so its output still shows the folders as given.
 */
#include "lib/diagnostics.hpp"

#include <algorithm>

#include "lib/commands_text.hpp"
#include "platform/constants.hpp"

namespace vorn::desktop {
namespace {

// Searches lower-cased copies but cuts from the original; ascii_lower keeps the length, so offsets
// match. form must not be empty, or the search would hit at the same place without end.
std::string replace_folded(const std::string& text, const std::string& form) {
  const std::string lowered_text = ascii_lower(text);
  const std::string lowered_form = ascii_lower(form);
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t hit = lowered_text.find(lowered_form, at);
    if (hit == std::string::npos) break;
    out.append(text, at, hit - at).append("%USERPROFILE%");
    at = hit + form.size();
  }
  out.append(text, at, std::string::npos);
  return out;
}

}  // namespace

std::string report_text(const DiagnosticsInputs& in) {
  std::string out = "Vorn runtime diagnostics\n";
  out += "app: " + in.version + " (production)\n";
  out += "platform: ";
  out.append(platform::kPlatformWord).append(" x86_64\n");
  out += "install folder: " + in.install_folder + "\n";
  out += "data folder: " + in.data_folder + "\n";
  if (in.log_problem) out += "log file: none (" + *in.log_problem + ")\n";
  out += "daemon: " + in.daemon.state_word;
  if (in.daemon.code) out += " [" + *in.daemon.code + "]";
  out += "\n";
  for (const RuntimeCheck& check : in.checks) {
    out += check.ok ? "[ok] " : "[FAIL] ";
    out += check.id;
    if (check.code) out += " " + *check.code;
    if (check.detail) out += ": " + *check.detail;
    out += "\n";
  }
  return out;
}

std::string mask_user_profile(std::string text, const ProfileVariables& profile) {
  const std::optional<std::string>& chosen = profile.userprofile ? profile.userprofile : profile.home;
  if (!chosen) return text;
  std::string form_a = *chosen;
  while (!form_a.empty() && (form_a.back() == '\\' || form_a.back() == '/')) form_a.pop_back();
  if (form_a.size() <= 3) return text;
  std::string form_b = form_a;
  std::replace(form_b.begin(), form_b.end(), '\\', '/');
  // One pass per spelling, such as C:\Users\me, then C:/Users/me.
  text = replace_folded(text, form_a);
  return replace_folded(text, form_b);
}

std::string format_runtime_diagnostics(const DiagnosticsInputs& inputs,
                                       const ProfileVariables& profile,
                                       const Redactor& redactor) {
  std::string masked = mask_user_profile(report_text(inputs), profile);
  return redactor ? redactor(masked) : masked;
}

}  // namespace vorn::desktop
