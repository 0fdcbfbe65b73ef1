/*
 * Accepts a health body only when it is one JSON object whose three required members all have the
 * right type, and gives nothing otherwise.
 */
#include "daemon/health.hpp"

#include <limits>

#include "json/reader.hpp"

namespace vorn::desktop::daemon {

std::optional<Health> parse_health(std::string_view body) {
  // The record reader refuses repeated members and trailing text.
  const auto value = json::parse_json_value(body);
  if (!value || !value->is_object()) return std::nullopt;
  const json::JsonValue* ok = value->find("ok");
  const json::JsonValue* pid = value->find("pid");
  const json::JsonValue* version = value->find("version");
  // Tests types, not values: an "ok" of false still parses and comes back as false.
  if (!ok || !ok->as_flag() || !pid || !pid->as_unsigned() || !version || !version->as_text()) return std::nullopt;
  // Checked before the cast below, which would turn 4294967296 into pid 0.
  if (*pid->as_unsigned() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return Health{*ok->as_flag(), static_cast<std::uint32_t>(*pid->as_unsigned()), *version->as_text()};
}

}  // namespace vorn::desktop::daemon
