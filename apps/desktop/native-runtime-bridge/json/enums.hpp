#pragma once

// The two enumerations that several runtime records share. A value's text is its
// name; values are numbered 0.. in declared order, so comparisons follow that order
// ("persistent" is the greatest lifecycle).

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "json/record.hpp"

namespace vorn::json {

// How a runtime home is started.
enum class Lifecycle { desktop, manual, persistent };

// The platform of a runtime payload.
enum class RuntimeTarget { windows_x64, linux_x64 };

VORN_JSON_ENUM_DECL(Lifecycle);
VORN_JSON_ENUM_DECL(RuntimeTarget);

// "desktop", "manual", "persistent".
[[nodiscard]] std::string_view lifecycle_as_str(Lifecycle value) noexcept;
// "windows-x64", "linux-x64".
[[nodiscard]] std::string_view runtime_target_as_str(RuntimeTarget value) noexcept;

// A value name, case included; otherwise "unknown variant `x`, expected one of
// `desktop`, `manual`, `persistent`" (or "`windows-x64` or `linux-x64`").
[[nodiscard]] Result<Lifecycle, std::string> lifecycle_from_name(std::string_view name);
[[nodiscard]] Result<RuntimeTarget, std::string> runtime_target_from_name(std::string_view name);

}  // namespace vorn::json
