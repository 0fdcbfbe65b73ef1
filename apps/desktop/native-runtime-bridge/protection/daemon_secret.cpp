/*
 * Decides whether the daemon's private files are still protected, without reading their contents.
 * One check opens a single path and reports a finding. The other splits a target into names, maps
 * the first to a kind, and walks from the held home down to the file, opening each level through
 * the handle of the one above. In both, something that does not exist passes, while a malformed
 * path is refused before anything is opened.
 */
#include "protection/daemon_secret.hpp"

#include <algorithm>
#include <utility>

#include "protection/inspect.hpp"
#include "protection/rules.hpp"
#include "records/forms.hpp"

namespace vorn::protection {
namespace {

using runtime::ErrorKind;
using runtime::IoError;
using runtime::RuntimeCheckCode;

IoError private_path_refusal() {
  return runtime::with_check_denied(runtime::runtime_unavailable_error(),
                                    "call.arguments");
}

// Empty parts are kept: "a//b" gives "a", "" and "b", and an empty text gives one empty part. The
// name check later refuses such a part in a target.
std::vector<std::string_view> split_at_slash(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  for (;;) {
    const auto slash = text.find('/', at);
    parts.push_back(text.substr(at, slash == std::string_view::npos ? text.npos : slash - at));
    if (slash == std::string_view::npos) return parts;
    at = slash + 1;
  }
}

// Refusing a final dot also rules out "." and "..", so a target cannot climb out of its folder.
bool is_target_name(std::string_view name) {
  if (name.empty() || name.back() == ' ' || name.back() == '.') return false;
  // The explicit length 8 is needed because the set starts with a NUL; without it the view would
  // end there and be empty.
  return name.find_first_of(std::string_view("\0\"*:<>?|", 8)) == std::string_view::npos;
}

std::string_view target_name(PrivateTarget kind) {
  switch (kind) {
    case PrivateTarget::Token: return "vornd.token";
    case PrivateTarget::MasterKey: return "master.key";
    case PrivateTarget::Cloud: return "cloud";
    case PrivateTarget::Device: return "device";
  }
  return "device";
}

// The two fields are filled independently, so a finding can carry a reason, a code, both or
// neither.
SecretFileFinding finding_of(const IoError& error) {
  SecretFileFinding finding;
  if (const auto reason = runtime::diagnosed_of(error).second.reason) finding.finding = std::string(reason->view());
  if (const RuntimeCheckCode code = runtime::class_of(error); code != RuntimeCheckCode::Unknown) {
    finding.code = std::string(runtime::code_text(code));
  }
  return finding;
}

}  // namespace

// An empty result means the file passed or is absent. The slash test keeps sibling folders out:
// with home "/h/data", the path "/h/data/x" has "/" at index 7, while "/h/database/x" has "b"
// there and is refused. "/h/data/" is refused as well, since no name follows the slash.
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
  // Inspects the opened object rather than its name, so replacing the name afterwards does not
  // change what was judged.
  const auto summary = inspect_protection(*file);
  if (!summary) return finding_of(summary.error());
  if (is_private(*summary, false)) return std::nullopt;
  return finding_of(finding_error(*summary, ProtectionRule::Private, RuntimeCheckCode::HomeUnprotected, path, false));
}

IoResult<void> check_daemon_file_protection(std::string_view home, std::string_view target) {
  if (!records::is_valid_utf8(home) || !records::is_valid_utf8(target)) return std::unexpected(private_path_refusal());
  while (home.ends_with('/')) home.remove_suffix(1);
  // Comparing whole parts keeps "/hx" from matching home "/h". For target "/h/cloud/a" the parts
  // are "", "h", "cloud" and "a"; the first two match the home and "cloud", "a" remain. Trailing
  // slashes had to go first, as each would add an empty part to the home.
  const auto home_parts = split_at_slash(home);
  const auto target_parts = split_at_slash(target);
  if (target_parts.size() <= home_parts.size() ||
      !std::equal(home_parts.begin(), home_parts.end(), target_parts.begin())) {
    return std::unexpected(private_path_refusal());
  }
  const std::vector<std::string_view> rest(target_parts.begin() + static_cast<std::ptrdiff_t>(home_parts.size()),
                                           target_parts.end());
  if (!std::all_of(rest.begin(), rest.end(), is_target_name)) return std::unexpected(private_path_refusal());
  PrivateTarget kind{};
  // The token and the master key lie directly in the home, so no name may follow them; "cloud" and
  // "device" are folders and need at least one name below.
  if (rest[0] == "vornd.token" || rest[0] == "master.key") {
    if (rest.size() != 1) return std::unexpected(private_path_refusal());
    kind = rest[0] == "vornd.token" ? PrivateTarget::Token : PrivateTarget::MasterKey;
  } else if (rest[0] == "cloud" || rest[0] == "device") {
    if (rest.size() < 2) return std::unexpected(private_path_refusal());
    kind = rest[0] == "cloud" ? PrivateTarget::Cloud : PrivateTarget::Device;
  } else {
    return std::unexpected(private_path_refusal());
  }
  // The first name is left out because the kind already stands for it.
  return check_private_target(home, kind, std::vector<std::string>(rest.begin() + 1, rest.end()));
}

IoResult<void> check_private_target(std::string_view home, PrivateTarget kind, const std::vector<std::string>& names) {
  const bool file_kind = kind == PrivateTarget::Token || kind == PrivateTarget::MasterKey;
  // For the token and the master key only the home is opened here, and the file becomes the first
  // level of the walk. For the other kinds open_protected also opens and inspects the folder.
  const std::optional<std::string_view> leaf =
      file_kind ? std::nullopt : std::optional<std::string_view>(target_name(kind));
  auto held = open_protected(home, leaf, true);
  if (!held) {
    if (held.error().kind() == ErrorKind::NotFound) return {};
    return std::unexpected(std::move(held.error()));
  }
  std::vector<std::string> levels;
  if (file_kind) levels.emplace_back(target_name(kind));
  levels.insert(levels.end(), names.begin(), names.end());
  // Points into the held folder, so that must stay open until the walk ends.
  const ObjectHandle* parent = file_kind ? &held->chain.back() : &held->handle;
  std::optional<ObjectHandle> previous;
  std::string path = held->folder_path();
  IoResult<void> result;
  // For Cloud with names "a" and "b", "a" is checked as a folder and "b" as a file: only the last
  // level counts as the file. The first failed check ends the loop.
  for (std::size_t i = 0; i < levels.size() && result; ++i) {
    path += "/" + levels[i];
    auto opened = open_held_level(previous ? *previous : *parent, levels[i], path, true);
    if (!opened) {
      if (opened.error().kind() != ErrorKind::NotFound) result = std::unexpected(std::move(opened.error()));
      // A missing level leaves the result a success, so an absent target passes.
      break;
    }
    const bool folder = i + 1 < levels.size();
    auto summary = inspect_at(*opened, path);
    if (!summary) {
      result = std::unexpected(std::move(summary.error()));
    } else {
      result = check_shared_object(*summary, folder, path);
    }
    // The opened level becomes the parent of the next one, and the handle before it is released.
    previous.emplace(std::move(*opened));
  }
  previous.reset();
  close_held_folder(*held);
  return result;
}

IoResult<HeldFolder> open_home_child(std::string_view home, std::string_view child, bool query_only) {
  return open_protected(home, child, query_only);
}

}  // namespace vorn::protection
