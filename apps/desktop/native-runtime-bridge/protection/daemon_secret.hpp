#pragma once

// The desktop's checks of the daemon's files in the data home: the owner-only check
// of a daemon secret file (vornd.token) before the desktop reads it, and the held
// opening of one of the home's folders.

#include <optional>
#include <string>
#include <string_view>

#include "protection/held_folder.hpp"

namespace vorn::protection {

// Why a daemon secret file failed its check: the permission finding ("foreign_ace")
// and the runtime check code ("runtime.home_unprotected"), each where known.
struct SecretFileFinding {
  std::optional<std::string> finding;
  std::optional<std::string> code;

  friend bool operator==(const SecretFileFinding&, const SecretFileFinding&) = default;
};

// Holds the file at `path` (below the data home `home`) to the rule Private,
// opened without following links and decided before anything is read. An absent
// file passes: the read then decides.
[[nodiscard]] std::optional<SecretFileFinding> check_daemon_secret_file(std::string_view home, std::string_view path);

// Opens the folder `child` ("local") of the data home through the held home,
// inspecting the home before the child: a home that is not private is refused
// before a missing child could answer not found.
[[nodiscard]] IoResult<HeldFolder> open_home_child(std::string_view home, std::string_view child, bool query_only);

}  // namespace vorn::protection
