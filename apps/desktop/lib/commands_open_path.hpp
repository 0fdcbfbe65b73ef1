#pragma once

// `open_path`: which web addresses and folders the page may hand to the desktop's
// opener. The page is not trusted with the shell: a web address is opened only for
// the loopback daemon or the product's own hosts, a folder only inside the data home,
// and the opener is started with an argument vector, never through a shell.

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"

namespace vorn::desktop {

// The https hosts (and their sub-domains) that `open_path` may open; the order is
// the order of the refusal message.
inline constexpr std::array<std::string_view, 2> kAllowedOpenHosts{"vorn.example",
                                                                   "github.com"};

struct WebTarget {
  std::string target;  // as trimmed, quoted by messages
  std::string url;     // the parser's serialisation: what is opened
};

struct FolderTarget {
  std::string target;  // as trimmed
};

using OpenTarget = std::variant<WebTarget, FolderTarget>;

// Steps that need no file system: trimming, the empty text, the web-address rules and
// the character rule of folder paths. Failures are the command's messages.
Result<OpenTarget, std::string> classify_open_target(std::string_view path);

// Facts about a folder target, gathered by the caller after classification.
struct FolderFacts {
  bool is_folder = false;                               // exists and is a folder (links followed)
  std::optional<std::filesystem::path> canonical_target;  // none when it cannot be resolved
  std::optional<std::filesystem::path> canonical_home;    // none without a data home or unresolvable
};

// The folder rules; on success, the canonical folder that was checked, which is
// what gets opened (so a link swapped after the check cannot redirect the open).
Result<std::filesystem::path, std::string> check_open_folder(const FolderTarget& folder,
                                                             const FolderFacts& facts);

// True when `inner` equals `outer` or lies inside it, compared component by
// component (so "/data/home2" is not inside "/data/home").
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// Gathers the facts of a folder target from the file system.
FolderFacts read_folder_facts(const FolderTarget& folder,
                              const std::optional<std::filesystem::path>& data_home);

// Starts the opener on one argument; failure is the operating system's message.
using ShellOpen = std::function<Result<void, std::string>(const std::string& argument)>;

// The whole command body: null on success, else the message.
Result<void, std::string> open_path(std::string_view path,
                                    const std::optional<std::filesystem::path>& data_home,
                                    const ShellOpen& opener);

}  // namespace vorn::desktop
