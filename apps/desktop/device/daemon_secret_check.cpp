/*
 * Walks two levels up from a file to get the daemon's home, lets the protection layer judge the
 * pair, and turns a refusal into one log line and one text for the user. check_daemon_secret_path
 * does no logging of its own: the error's check code and reason go to refuse_private_file, which
 * logs and builds the text in the same call. A path without two levels above it fails earlier,
 * with nothing logged.
 */
#include "device/daemon_secret_check.hpp"

#include <optional>

#include "log/log.hpp"
#include "protection/daemon_secret.hpp"
#include "records/forms.hpp"
#include "runtime_error/runtime_error.hpp"

namespace vorn::desktop::device {
namespace {

namespace fs = std::filesystem;

// Nothing above a root or an empty path.
std::optional<fs::path> parent_of(const fs::path& path) {
  // The root and the empty path both lack a relative part. The root's parent_path is the root
  // itself, so without this stop "/keys.json" would get "/" as its home.
  if (!path.has_relative_path()) return std::nullopt;
  return path.parent_path();
}

}  // namespace

Result<void, std::string> check_daemon_secret_path(const fs::path& path) {
  const auto parent = parent_of(path);
  const auto home = parent ? parent_of(*parent) : std::nullopt;
  if (!home) return fail(std::string("not a daemon secret path"));
  const auto checked = protection::check_daemon_file_protection(home->native(), path.native());
  if (checked) return {};
  const std::string_view code = runtime::code_text(runtime::class_of(checked.error()));
  const auto reason = runtime::diagnosed_of(checked.error()).second.reason;
  return fail(refuse_private_file(path, code, reason ? reason->view() : std::string_view("policy")));
}

std::string refuse_private_file(const fs::path& path, std::string_view first, std::string_view second) {
  log::warn(kSecretCheckTarget, "{} is not private ({}, reason {}); not reading it", path.string(), first, second);
  std::string name = path.filename().native();
  if (name.empty() || !records::is_valid_utf8(name)) name = "file";
  return name + " is not private (" + std::string(first) + ", reason " + std::string(second) +
         "). Its permissions were changed outside Vorn: limit it to your account, SYSTEM and Administrators, then "
         "Vorn will try again automatically";
}

}  // namespace vorn::desktop::device
