/*
 * Copies each value out of getenv's storage, so callers own their text.
 */
#include "platform/environment.hpp"

#include <unistd.h>

#include <cstdlib>

namespace vorn::platform {

std::optional<std::string> environment_variable(std::string_view name) {
  // getenv needs a terminating NUL, which a string_view does not promise.
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace vorn::platform
