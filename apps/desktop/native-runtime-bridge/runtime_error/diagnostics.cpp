/*
 * Renders an error as one line of key=value fields separated by spaces. The fields come from the
 * Diagnosed body when there is one, otherwise from a plain OS error, and a downgrade refusal gains
 * its two versions once both have passed the token test.
 */
#include "runtime_error/diagnostics.hpp"

namespace vorn::runtime {
namespace {

// The allowed characters leave out spaces, '=' and line breaks, so a token cannot be read as a
// further field.
bool is_version_token(std::string_view token) {
  if (token.empty() || token.size() > 64) return false;
  for (const char c : token) {
    const bool ok = c == '-' || c == '.' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!ok) return false;
  }
  return true;
}

// " registered=A installed=B" for a downgrade refusal whose detail is two version
// tokens joined by one space; nothing otherwise, so the detail stays unseen.
std::string version_tokens(const IoError& err) {
  const RuntimeCheckError* typed = carried_check_error(err);
  if (!typed || typed->code != RuntimeCheckCode::DowngradeRefused || !typed->detail) return {};
  const std::string_view detail = *typed->detail;
  const auto space = detail.find(' ');
  if (space == std::string_view::npos) return {};
  // The first space splits the detail: "1.2.0 1.1.9" gives registered=1.2.0 installed=1.1.9. A
  // second space stays in the right part and fails the token test.
  const auto registered = detail.substr(0, space);
  const auto installed = detail.substr(space + 1);
  if (!is_version_token(registered) || !is_version_token(installed)) return {};
  return " registered=" + std::string(registered) + " installed=" + std::string(installed);
}

}  // namespace

std::string format_diagnostics(const IoError& err) {
  std::string out;
  const Diagnosed* d = err.diagnosed();
  if (d && d->check) out.append("check=").append(d->check->view()).append(" ");
  out.append("class=").append(code_text(class_of(err)));
  if (d) {
    if (d->reason) out.append(" reason=").append(d->reason->view());
    if (d->os_error) out.append(" os=").append(std::to_string(*d->os_error));
  } else if (const auto* os = err.os_error()) {
    out.append(" os=").append(std::to_string(static_cast<std::int32_t>(os->code)));
  }
  out.append(" kind=").append(platform::error_kind_name(err.kind()));
  out += version_tokens(err);
  return out;
}

}  // namespace vorn::runtime
