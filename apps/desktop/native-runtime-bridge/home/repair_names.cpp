/*
 * Recognises the home's known names and the paths inside a profile's user data, and turns the
 * cause of a failed repair into the code that is reported. Names are lowered before they are
 * looked up, so "Logs" and "logs" are the same entry. The walk relies on these answers to choose
 * where it descends and whose failure counts.
 */
#include "home/repair_names.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "records/forms.hpp"

namespace vorn::home {

namespace {

// Entries must be lowercase, because only the name being looked up is lowered.
constexpr std::array<std::string_view, 7> kTopFolders = {"browsers", "profiles", "assets", "logs",
                                                          "extensions", "identities", "cache"};
constexpr std::array<std::string_view, 3> kTopFiles = {"vorn.db", "master.key", "vornd.log"};

// Changes A to Z only, whatever the locale, so the bytes of multi-byte UTF-8 characters stay as
// they are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view lower) {
  return std::find(names.begin(), names.end(), lower) != names.end();
}

// Empty parts are dropped, so "/h//logs/" and "/h/logs" give the same list. The parts are views
// into `path` and must not outlive it.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at < path.size()) {
    const auto slash = std::min(path.find('/', at), path.size());
    if (slash > at) parts.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return parts;
}

}  // namespace

HomeEntryClass classify_home_entry(std::string_view name) {
  if (!records::is_valid_utf8(name)) return HomeEntryClass::other;
  const std::string lower = ascii_lower(name);
  if (lower == "profiles") return HomeEntryClass::profiles;
  return listed(kTopFolders, lower) ? HomeEntryClass::known_folder : HomeEntryClass::other;
}

bool is_known_home_entry(std::string_view name) {
  if (!records::is_valid_utf8(name)) return false;
  const std::string lower = ascii_lower(name);
  return listed(kTopFolders, lower) || listed(kTopFiles, lower);
}

std::optional<std::string> known_top_folder(std::string_view name) {
  std::string lower = ascii_lower(name);
  if (!listed(kTopFolders, lower)) return std::nullopt;
  return lower;
}

bool in_profile_user_data(std::string_view home, std::string_view path) {
  const auto home_parts = components(home);
  const auto parts = components(path);
  // Four more parts are needed: "profiles", a profile, "user-data" and something below it. With
  // home "/h", "/h/profiles/p1/user-data/x" has 5 parts and passes, while the "user-data" folder
  // itself has 4 and does not. Testing the size first also keeps the comparison and the indexing
  // in range.
  if (parts.size() < home_parts.size() + 4 || !std::equal(home_parts.begin(), home_parts.end(), parts.begin())) {
    return false;
  }
  return ascii_lower(parts[home_parts.size()]) == "profiles" && ascii_lower(parts[home_parts.size() + 2]) == "user-data";
}

runtime::IoError repair_error(const runtime::IoError& cause, std::string_view path) {
  const auto code = runtime::RuntimeCheckCode::HomeRepairFailed;
  // EACCES is tested first, so a denial is reported as such whatever kind the error has.
  if (const auto* os = cause.os_error(); os && os->code == EACCES) {
    return runtime::check_failure(cause, code, path, "repair_denied");
  }
  if (cause.kind() == runtime::ErrorKind::InvalidData) return runtime::check_failure(cause, code, path, "repair_changed");
  return runtime::check_failure(cause, code, path, "repair_failed");
}

}  // namespace vorn::home
