#pragma once

// The checks of the daemon's files in the data home: that a private file (the
// token, the master key, a file below "cloud" or "device") is still owner-only
// before anyone reads it, and the held opening of one of the home's folders.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The private file named by `target` below `home` is still owner-only: the token,
// the master key, or a file below "cloud" or "device". Names are split at "/" only
// and compared byte for byte. A malformed target is refused (check
// "call.arguments"); a target that does not exist passes.
[[nodiscard]] IoResult<void> check_daemon_file_protection(std::string_view home, std::string_view target);

enum class PrivateTarget : std::uint8_t { Token, MasterKey, Cloud, Device };
// The second half of check_daemon_file_protection: every level from the kind's name
// down to the file, each owner-only and reached without a link.
[[nodiscard]] IoResult<void> check_private_target(std::string_view home, PrivateTarget kind,
                                                  const std::vector<std::string>& names);

// Opens the folder `child` ("local") of the data home through the held home,
// inspecting the home before the child: a home that is not private is refused
// before a missing child could answer not found.
[[nodiscard]] IoResult<HeldFolder> open_home_child(std::string_view home, std::string_view child, bool query_only);

}  // namespace vorn::protection
