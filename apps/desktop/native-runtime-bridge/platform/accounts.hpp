#pragma once

// The system's user accounts, looked up by name.

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "platform/files.hpp"

namespace vorn::platform {

// The user id of the account named `name`; nothing when no account has that name.
[[nodiscard]] Result<std::optional<std::uint32_t>, OsError> lookup_user_id(std::string_view name);

}  // namespace vorn::platform
