/*
 * Works out per-user folders from environment variables and finds the running program through
 * /proc. The roaming folder takes its variable's bytes as they stand and reports failure as a
 * message, while the data home goes through UTF-8 validation and white-space trimming and reports
 * failure as an empty optional. The data-home work has two steps: data_home_variables() reads the
 * environment, and the two-argument default_data_home() computes from its arguments alone.
 */
#include "platform/known_folders.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <system_error>

#include "platform/environment.hpp"

namespace vorn::platform {

std::optional<std::filesystem::path> xdg_folder(std::string_view variable) {
  auto value = environment_variable(variable);
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return std::filesystem::path(*value);
}

Result<std::filesystem::path, std::string> roaming_app_data() {
  if (auto config = xdg_folder("XDG_CONFIG_HOME")) return *config;
  auto home = environment_variable("HOME");
  // An empty HOME counts as unset: joined with ".config" it would give a relative path that
  // depends on the working directory.
  if (!home || home->empty()) {
    return fail(std::string("cannot determine the user's configuration folder (HOME is not set)"));
  }
  return std::filesystem::path(*home) / ".config";
}

namespace {

// The bytes of `text` between its first and last code point that is not Unicode
// white space; an invalid sequence counts as text.
std::string_view trim_white_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  // The range starts out inverted, so text with nothing but white space leaves begin >= end and
  // yields an empty view. For " /d " the loop sets begin to 1 and end to 3, giving "/d".
  std::int32_t begin = length;
  std::int32_t end = 0;
  for (std::int32_t at = 0; at < length;) {
    const std::int32_t start = at;
    UChar32 c = 0;
    U8_NEXT(bytes, at, length, c);
    // U8_NEXT has already moved `at` past the sequence and makes c negative for a malformed one,
    // so the sign is tested before the property lookup.
    if (c >= 0 && u_isUWhiteSpace(c)) continue;
    begin = std::min(begin, start);
    end = at;
  }
  return begin < end ? text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin))
                     : std::string_view();
}

bool is_valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t at = 0; at < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, at, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::optional<std::string> non_empty_variable(std::string_view name) {
  auto value = environment_variable(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace

DataHomeVariables data_home_variables() {
  DataHomeVariables variables;
  variables.xdg_data_home = environment_variable("XDG_DATA_HOME");
  if (variables.xdg_data_home && !is_valid_utf8(*variables.xdg_data_home)) variables.xdg_data_home.reset();
  variables.home = non_empty_variable("HOME");
  if (!variables.home) variables.home = non_empty_variable("USERPROFILE");
  return variables;
}

std::optional<std::filesystem::path> default_data_home(std::optional<std::string_view> xdg_data_home,
                                                      std::optional<std::string_view> home) {
  const std::string_view base = xdg_data_home ? trim_white_space(*xdg_data_home) : std::string_view();
  // A relative or blank value is treated like a missing one: "data" with home "/home/u" gives
  // "/home/u/.local/share/Vorn", while " /data " gives "/data/Vorn".
  if (base.starts_with('/')) return std::filesystem::path(base) / "Vorn";
  if (!home || home->empty()) return std::nullopt;
  return std::filesystem::path(*home) / ".local" / "share" / "Vorn";
}

std::optional<std::filesystem::path> default_data_home() {
  const auto variables = data_home_variables();
  // The arguments become views into `variables`, which outlives the call; the returned path owns
  // its own text.
  return default_data_home(variables.xdg_data_home, variables.home);
}

std::optional<std::filesystem::path> running_executable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

}  // namespace vorn::platform
