#pragma once

// The two enumerations that several records share. Each value's text is its name;
// declared order is the order below.

#include <array>
#include <optional>
#include <string_view>

namespace vorn::records {

// How a runtime home is started; ordered, "persistent" the greatest.
enum class Lifecycle { desktop, manual, persistent };

// The platform of a runtime payload.
enum class RuntimeTarget { windows_x64, linux_x64 };

inline constexpr std::array<std::string_view, 3> kLifecycleNames = {"desktop", "manual", "persistent"};
inline constexpr std::array<std::string_view, 2> kRuntimeTargetNames = {"windows-x64", "linux-x64"};

[[nodiscard]] constexpr std::string_view lifecycle_as_str(Lifecycle value) {
  return kLifecycleNames[static_cast<std::size_t>(value)];
}
[[nodiscard]] constexpr std::string_view runtime_target_as_str(RuntimeTarget value) {
  return kRuntimeTargetNames[static_cast<std::size_t>(value)];
}

[[nodiscard]] constexpr std::optional<Lifecycle> lifecycle_from_str(std::string_view name) {
  for (std::size_t i = 0; i < kLifecycleNames.size(); ++i) {
    if (kLifecycleNames[i] == name) return static_cast<Lifecycle>(i);
  }
  return std::nullopt;
}
[[nodiscard]] constexpr std::optional<RuntimeTarget> runtime_target_from_str(std::string_view name) {
  for (std::size_t i = 0; i < kRuntimeTargetNames.size(); ++i) {
    if (kRuntimeTargetNames[i] == name) return static_cast<RuntimeTarget>(i);
  }
  return std::nullopt;
}

}  // namespace vorn::records
