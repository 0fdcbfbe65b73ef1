#include "protection/daemon_secret.hpp"

#include "protection/inspect.hpp"
#include "protection/rules.hpp"

namespace vorn::protection {
namespace {

SecretFileFinding finding_of(const IoError& error) {
  SecretFileFinding finding;
  if (const auto reason = runtime::diagnosed_of(error).second.reason) finding.finding = std::string(reason->view());
  if (const RuntimeCheckCode code = runtime::class_of(error); code != RuntimeCheckCode::Unknown) {
    finding.code = std::string(runtime::code_text(code));
  }
  return finding;
}

}  // namespace

std::optional<SecretFileFinding> check_daemon_secret_file(std::string_view home, std::string_view path) {
  // Only a file below the home is one of its secrets.
  if (!path.starts_with(home) || path.size() <= home.size() + 1 || path[home.size()] != '/') {
    return finding_of(runtime::generic_refusal());
  }
  auto file = open_no_follow(path);
  if (!file) {
    if (file.error().kind() == platform::ErrorKind::NotFound) return std::nullopt;
    return finding_of(file.error());
  }
  const auto summary = inspect_protection(*file);
  if (!summary) return finding_of(summary.error());
  if (is_private(*summary, false)) return std::nullopt;
  return finding_of(finding_error(*summary, ProtectionRule::Private, RuntimeCheckCode::HomeUnprotected, path, false));
}

IoResult<HeldFolder> open_home_child(std::string_view home, std::string_view child, bool query_only) {
  return open_protected(home, child, query_only);
}

}  // namespace vorn::protection
