/*
 * Works out which folder is the data home and why, and holds the answer for the supervisor.
 * data_home gathers the facts from the process (environment, executable, working folder) and hands
 * them to decide_data_home, which reads none of these itself and returns the choice with notes to
 * log. Paths go through canonical_data_home before they are compared or returned, so later users
 * see one spelling. SupervisedHome then shares the chosen value between threads under a
 * reader-writer lock.
 */
#include "daemon/paths/data_home.hpp"

#include <fmt/format.h>

#include <mutex>
#include <system_error>

#include "log/log.hpp"
#include "platform/environment.hpp"
#include "platform/file_tree.hpp"
#include "platform/known_folders.hpp"
#include "settings/text.hpp"

namespace vorn::desktop::daemon {
namespace fs = std::filesystem;

std::string_view source_word(DataDirSource source) {
  switch (source) {
    case DataDirSource::Env: return "env";
    case DataDirSource::Setting: return "setting";
    case DataDirSource::Default: return "default";
    case DataDirSource::Legacy: return "legacy";
  }
  // Reached only by a value outside the enumerators; the switch has no default case.
  return "default";
}

std::string_view source_name(DataDirSource source) {
  switch (source) {
    case DataDirSource::Env: return "Env";
    case DataDirSource::Setting: return "Setting";
    case DataDirSource::Default: return "Default";
    case DataDirSource::Legacy: return "Legacy";
  }
  return "Default";
}

namespace {

// A value that is not valid UTF-8 counts as unset. White space is left on here; decide_data_home
// trims it through vorn_home_value.
std::optional<std::string> unicode_variable(std::string_view name) {
  auto value = platform::environment_variable(name);
  if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::optional<std::string> trimmed_non_empty(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  const auto trimmed = text::trim_white_space(*raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string shown(const fs::path& path) { return text::lossy_utf8(path.native()); }

// Linux names are bytes and compare exactly: a folder named in another letter case
// is another folder.
std::vector<std::string> components(const fs::path& path) {
  // "/a//b/./c/" gives "/", "a", "b", "c", and "./a" gives ".", "a". The root is a component of
  // its own, so "/a" and "a" differ. ".." is kept as written, so paths should be canonical before
  // they are compared.
  const std::string_view s = path.native();
  std::vector<std::string> parts;
  if (s.starts_with('/')) parts.emplace_back("/");
  std::size_t at = 0;
  while (at < s.size()) {
    const auto slash = s.find('/', at);
    const auto part = s.substr(at, slash == std::string_view::npos ? s.npos : slash - at);
    at = slash == std::string_view::npos ? s.size() : slash + 1;
    if (part.empty()) continue;
    // A leading "." of a relative path is a component; an inner one is not.
    if (part == "." && !parts.empty()) continue;
    if (part == "." && s.starts_with('/')) continue;
    parts.emplace_back(part);
  }
  return parts;
}

}  // namespace

DataHomeInputs data_home_inputs(std::optional<std::string> setting) {
  DataHomeInputs inputs;
  inputs.env_home = unicode_variable("VORN_HOME");
  inputs.setting = std::move(setting);
  auto variables = platform::data_home_variables();
  inputs.user_home = std::move(variables.home);
  inputs.local_app_data = std::move(variables.xdg_data_home);
  return inputs;
}

std::optional<std::string> vorn_home_value(const std::optional<std::string>& raw) {
  if (!raw || !text::is_valid_utf8(*raw)) return std::nullopt;
  // A value of white space only becomes nothing, so the decision moves on to the setting as if the
  // variable were unset.
  return trimmed_non_empty(raw);
}

std::optional<std::string> vorn_home_override() {
  return vorn_home_value(platform::environment_variable("VORN_HOME"));
}

std::optional<fs::path> platform_data_home(const DataHomeInputs& inputs) {
  auto folder = platform::default_data_home(inputs.local_app_data, inputs.user_home);
  if (folder) return canonical_data_home(*folder);
  return folder;
}

bool holds_data_home(const fs::path& folder) {
  // With an error_code, exists returns false on failure instead of throwing.
  std::error_code ec;
  if (fs::exists(folder / "vorn.db", ec)) return true;
  ec.clear();
  return fs::exists(folder / "profiles", ec);
}

fs::path canonical_data_home(const fs::path& path, const std::optional<fs::path>& working_folder) {
  // Joined before normalising, so that a leading ".." can take a name off the working folder:
  // "../d" in "/home/u" becomes "/home/d". Without a working folder a relative path stays
  // relative.
  fs::path joined = working_folder && path.is_relative() ? *working_folder / path : path;
  fs::path normal = joined.lexically_normal();
  // "/a/b/" keeps an empty last name after normalising; the folder is "/a/b".
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

bool paths_equal(const fs::path& a, const fs::path& b) {
  return components(a) == components(b);
}

DataHomeDecision decide_data_home(const DataHomeInputs& inputs,
                                  const std::function<bool(const fs::path&)>& holds,
                                  const std::optional<fs::path>& executable_folder,
                                  const std::optional<fs::path>& working_folder) {
  // Starts out as the failure, so the early return below needs no more than the decision itself.
  DataHomeDecision decision{fail(std::string(kNoHomeError)), {}};
  DataHome chosen;
  // The first value that is not blank wins, and an explicit choice is taken without asking whether
  // the folder holds data.
  if (auto env = vorn_home_value(inputs.env_home)) {
    chosen = {canonical_data_home(fs::path(*env), working_folder), DataDirSource::Env};
  } else if (auto setting = trimmed_non_empty(inputs.setting)) {
    chosen = {canonical_data_home(fs::path(*setting), working_folder), DataDirSource::Setting};
  } else {
    auto fallback = platform_data_home(inputs);
    if (!fallback) return decision;
    chosen = {*fallback, DataDirSource::Default};
    if (inputs.user_home) {
      auto legacy = canonical_data_home(fs::path(*inputs.user_home) / ".vorn");
      // The legacy folder is chosen only if it holds data and the default does not. With data in
      // both, or in neither, the default stands.
      if (!holds(*fallback) && holds(legacy)) chosen = {std::move(legacy), DataDirSource::Legacy};
    }
  }
  // The guard covers every source, an explicit VORN_HOME included. With VORN_HOME and the
  // executable both in "/opt/vorn", the home becomes the platform default.
  if (executable_folder && paths_equal(chosen.path, *executable_folder)) {
    auto fallback = platform_data_home(inputs);
    // Without a default, or with one that is the executable's folder as well, there is nothing to
    // move to: the choice stays and only the warning is added.
    if (!fallback || paths_equal(*fallback, *executable_folder)) {
      decision.notes.push_back(
          {log::Level::Warn,
           fmt::format("data folder {} contains the running executable and no other default is "
                       "available; the installer must not install into the data folder",
                       shown(chosen.path))});
    } else {
      // The note names the refused folder and its source, so it must be made before chosen is
      // replaced.
      decision.notes.push_back(
          {log::Level::Warn,
           fmt::format("data folder {} ({}) contains the running executable; using the platform "
                       "default {} instead",
                       shown(chosen.path), source_name(chosen.source), shown(*fallback))});
      chosen = {std::move(*fallback), DataDirSource::Default};
    }
  }
  // Checked after the guard, which may have turned a legacy choice into the default; the note then
  // would be untrue.
  if (chosen.source == DataDirSource::Legacy) {
    decision.notes.push_back(
        {log::Level::Info, fmt::format("using the legacy data folder {} (the platform default does "
                                       "not exist yet)",
                                       shown(chosen.path))});
  }
  decision.home = std::move(chosen);
  return decision;
}

Result<DataHome, std::string> data_home(std::optional<std::string> setting) {
  // If the executable cannot be determined this stays empty, which turns the guard off.
  std::optional<fs::path> executable_folder;
  if (auto exe = platform::running_executable(); exe && exe->has_parent_path()) {
    executable_folder = exe->parent_path();
  }
  std::optional<fs::path> working_folder;
  std::error_code ec;
  // A failure is no error here: absolute homes do not need the working folder, and relative ones
  // are then left relative.
  if (auto cwd = fs::current_path(ec); !ec) working_folder = std::move(cwd);
  auto decision = decide_data_home(data_home_inputs(std::move(setting)), holds_data_home, executable_folder,
                                   working_folder);
  for (const auto& note : decision.notes) log::write(note.level, kDataHomeLogTarget, note.message);
  return std::move(decision.home);
}

Result<void, platform::OsError> create_data_home(const fs::path& home) {
  auto opened = platform::FolderHandle::open_private(home);
  // Only the outcome of the open matters; the handle itself is not passed on.
  if (!opened) return fail(opened.error());
  return {};
}

DataHome SupervisedHome::get() const {
  // Readers may overlap. The value is returned as a copy, so a later set cannot change it under a
  // caller.
  std::shared_lock lock(mutex_);
  return home_;
}

void SupervisedHome::set(DataHome home) {
  std::unique_lock lock(mutex_);
  home_ = std::move(home);
}

}  // namespace vorn::desktop::daemon
