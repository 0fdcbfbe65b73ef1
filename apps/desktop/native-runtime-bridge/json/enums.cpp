/*
 * Ties the two shared enumerations to their JSON names, in both directions, through one name table
 * per type that the index of a value selects.
 */
#include "json/enums.hpp"

#include "json/record_fields.hpp"

namespace vorn::json {

// Names must stand in the order of the enumerators, since both directions cast between value and
// index: "persistent" is index 2, Lifecycle::persistent.
VORN_JSON_ENUM(Lifecycle, "Lifecycle", "desktop", "manual", "persistent");
VORN_JSON_ENUM(RuntimeTarget, "RuntimeTarget", "windows-x64", "linux-x64");

std::string_view lifecycle_as_str(Lifecycle value) noexcept {
  return enum_name(json_codec_of(value), static_cast<std::size_t>(value));
}

std::string_view runtime_target_as_str(RuntimeTarget value) noexcept {
  return enum_name(json_codec_of(value), static_cast<std::size_t>(value));
}

Result<Lifecycle, std::string> lifecycle_from_name(std::string_view name) {
  auto i = enum_index(json_codec_of(Lifecycle{}), name);
  if (!i) return fail(std::move(i).error());
  return static_cast<Lifecycle>(*i);
}

Result<RuntimeTarget, std::string> runtime_target_from_name(std::string_view name) {
  auto i = enum_index(json_codec_of(RuntimeTarget{}), name);
  if (!i) return fail(std::move(i).error());
  return static_cast<RuntimeTarget>(*i);
}

}  // namespace vorn::json
