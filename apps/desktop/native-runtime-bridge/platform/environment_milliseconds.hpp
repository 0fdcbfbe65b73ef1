#pragma once

// A duration read from the environment, as the test builds' widened time windows
// are given.

#include <charconv>
#include <chrono>
#include <optional>
#include <string_view>

#include "platform/environment.hpp"

namespace vorn::platform {

// The variable's value as a whole number of milliseconds (decimal digits only), or
// nothing when it is not set or not such a number.
[[nodiscard]] inline std::optional<std::chrono::milliseconds> environment_milliseconds(std::string_view name) {
  const auto text = environment_variable(name);
  if (!text) return std::nullopt;
  unsigned milliseconds = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), milliseconds);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return std::chrono::milliseconds(milliseconds);
}

}  // namespace vorn::platform
