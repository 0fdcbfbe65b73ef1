#pragma once

// The data home: the folder that holds the log folder, the device identity, the
// session files and the daemon's runtime home. In order of precedence it is
// VORN_HOME, the data_dir setting, or the platform default $XDG_DATA_HOME/Vorn
// (~/.local/share/Vorn); the legacy ~/.vorn stands in for the default while only the
// legacy folder holds data. The folder of the running executable is never chosen
// while another default exists. Resolving creates and writes nothing.

#include <filesystem>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "log/level.hpp"
#include "platform/files.hpp"

namespace vorn::desktop::daemon {

inline constexpr std::string_view kDataHomeLogTarget = "vorn_desktop_lib::daemon";
inline constexpr std::string_view kNoHomeError =
    "cannot determine the user's home directory (set VORN_HOME)";

enum class DataDirSource { Env, Setting, Default, Legacy };

// "env", "setting", "default", "legacy".
[[nodiscard]] std::string_view source_word(DataDirSource source);
// "Env", "Setting", "Default", "Legacy".
[[nodiscard]] std::string_view source_name(DataDirSource source);

struct DataHome {
  std::filesystem::path path;
  DataDirSource source;

  friend bool operator==(const DataHome&, const DataHome&) = default;
};

// The inputs of one resolution, read once.
struct DataHomeInputs {
  std::optional<std::string> env_home;        // VORN_HOME when valid UTF-8
  std::optional<std::string> setting;         // the data_dir setting, as passed
  std::optional<std::string> user_home;       // HOME, else USERPROFILE; non-empty, raw bytes
  std::optional<std::string> local_app_data;  // XDG_DATA_HOME when valid UTF-8
};

[[nodiscard]] DataHomeInputs data_home_inputs(std::optional<std::string> setting);

// How VORN_HOME is taken, by the data home and by the device store alike: valid
// UTF-8, Unicode white space trimmed off both ends, and not empty after trimming.
// A raw value with stray spaces would otherwise name another, possibly relative,
// folder in one place than in the other.
[[nodiscard]] std::optional<std::string> vorn_home_value(const std::optional<std::string>& raw);
// The same rule applied to the process environment.
[[nodiscard]] std::optional<std::string> vorn_home_override();

// The platform default over the inputs, in canonical form: the shared rule of
// platform::default_data_home, the runtime home's default too.
[[nodiscard]] std::optional<std::filesystem::path> platform_data_home(const DataHomeInputs& inputs);

// Whether "vorn.db" or "profiles" exists in the folder (any kind of entry; links
// followed; an entry that cannot be checked counts as absent).
[[nodiscard]] bool holds_data_home(const std::filesystem::path& folder);

// Compares two paths component by component, each byte for byte (Linux names are
// case-sensitive bytes); repeated separators and inner "." components are ignored.
[[nodiscard]] bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);

// The one written form of a data home, made lexically without touching the disk: a
// relative path joined to `working_folder` (when given), "." segments and doubled
// or trailing separators dropped, and each ".." taking off the name before it as
// written (a ".." after a link leaves the link's own folder, not its target's).
// The protection layer accepts a home only in this form, and the setting is saved
// in it.
[[nodiscard]] std::filesystem::path canonical_data_home(
    const std::filesystem::path& path, const std::optional<std::filesystem::path>& working_folder = std::nullopt);

struct DataHomeNote {
  log::Level level;
  std::string message;
};

struct DataHomeDecision {
  Result<DataHome, std::string> home;
  std::vector<DataHomeNote> notes;  // to log with kDataHomeLogTarget, in order
};

// The rule itself, over gathered facts: the inputs, an existence probe, the running
// executable's folder (none disables the executable guard) and the working folder.
// The chosen folder is made canonical once, here (a relative VORN_HOME or setting
// joined to the working folder): the daemon and the runtime records get the same
// absolute folder whatever their own working folder, and the executable guard
// compares like with like.
[[nodiscard]] DataHomeDecision decide_data_home(
    const DataHomeInputs& inputs, const std::function<bool(const std::filesystem::path&)>& holds,
    const std::optional<std::filesystem::path>& executable_folder,
    const std::optional<std::filesystem::path>& working_folder = std::nullopt);

// Reads the environment afresh, decides and logs the decision's notes.
[[nodiscard]] Result<DataHome, std::string> data_home(std::optional<std::string> setting);

// The data home with its source, behind the reader-writer lock "home". Daemon
// supervision holds it; the data-folder commands read it and `change_data_dir`
// replaces it, once, after the copy.
class SupervisedHome {
 public:
  explicit SupervisedHome(DataHome home) : home_(std::move(home)) {}
  [[nodiscard]] DataHome get() const;
  void set(DataHome home);

 private:
  mutable std::shared_mutex mutex_;  // "home"
  DataHome home_;
};

// Creates the data home and its missing parents owner-only (0700), and makes a data
// home that already existed owner-only too (a folder of another user is refused).
Result<void, platform::OsError> create_data_home(const std::filesystem::path& home);

}  // namespace vorn::desktop::daemon
