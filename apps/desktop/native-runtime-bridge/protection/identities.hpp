#pragma once

// Who the current user is, who owns what this process creates, and the one
// adjustment of the process's defaults the runtime makes.
//
// On Linux a principal is a user id: the current user is the effective uid, and
// root (uid or gid 0) plays the Administrators group. Every call reads the process
// afresh; nothing is cached.

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime_error/runtime_error.hpp"

namespace vorn::protection {

using runtime::IoError;
using runtime::IoResult;

// A principal. Its text form is the decimal user id.
struct Sid {
  std::uint32_t uid = 0;

  friend bool operator==(const Sid&, const Sid&) = default;
};

enum class TokenClass : std::uint8_t {
  User,   // the current user
  Owner,  // the owner of new objects (the current user on Linux)
};

// The principal of `token_class`. A process whose real, effective, saved and
// file-system user ids differ (a set-uid program midway) has no single user and gets
// the generic refusal.
[[nodiscard]] IoResult<Sid> token_sid(TokenClass token_class);

// True when the process runs with administrative rights (effective uid 0).
[[nodiscard]] bool is_administrators_member();

[[nodiscard]] std::string sid_to_string(const Sid& sid);

// The text form of the principal of the account `name`; an unknown account gets the
// generic refusal.
[[nodiscard]] IoResult<std::string> lookup_account_sid(std::string_view name);

// A process started with administrative rights would create files other accounts
// may read: from now on new objects are private to their owner (077 joins the
// umask). True when the setting changed; a process started normally is left as it
// is (false).
[[nodiscard]] IoResult<bool> set_process_default_owner();

}  // namespace vorn::protection
