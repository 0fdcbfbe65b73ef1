#pragma once

// The user's own service units: the folder "systemd/user" of the user's
// configuration folder ($XDG_CONFIG_HOME, default ~/.config), where a unit is
// enabled for the user's session by a link "default.target.wants/<unit>" beside it
// that points at the unit file. The layer reports what is there and writes what it
// is told; whether a unit may be touched is decided above it.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/files.hpp"

namespace vorn::platform {

enum class EnableLink : std::uint8_t { Absent, ToUnit, Other };

struct UserUnitFacts {
  bool present = false;       // something of the unit's name is there
  bool regular_file = false;  // a regular file with one link, not a symbolic link
  std::uint32_t owner = 0;
  std::string text;           // the bytes of a regular file
  bool has_drop_in = false;   // "<unit>.d" exists
  EnableLink link = EnableLink::Absent;
};

// The absolute path of the user unit folder; an error without a home folder.
[[nodiscard]] Result<std::string, OsError> user_unit_folder();

// What is there of the unit `name` (one plain file name) in `folder`. Nothing is
// followed: a link in place of the unit is reported, never read.
[[nodiscard]] Result<UserUnitFacts, OsError> read_user_unit(const std::string& folder, std::string_view name);

// Replaces the unit file with `text` (mode 0644) through a temporary of its own in
// the same folder, flushed and renamed over it, then links it from
// default.target.wants. Missing folders are made owner-only.
[[nodiscard]] Result<void, OsError> write_user_unit(const std::string& folder, std::string_view name,
                                                    std::string_view text);

// Removes the enable link, then the unit file; either may be absent already.
[[nodiscard]] Result<void, OsError> remove_user_unit(const std::string& folder, std::string_view name);

}  // namespace vorn::platform
