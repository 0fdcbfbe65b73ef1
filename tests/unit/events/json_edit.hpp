#pragma once

// Builds test inputs from a JSON text with one member set or removed, so a table row
// names only the change it makes.

#include <gtest/gtest.h>

#include <string>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace vorn::desktop::events::test_json {

inline json::JsonValue parse(const std::string& text) {
  auto value = json::parse_json_value(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::JsonValue();
}

// `base` with member `key` set to the JSON text `value`.
inline std::string with(const std::string& base, const std::string& key, const std::string& value) {
  json::JsonValue object = parse(base);
  object.as_object()->insert(key, parse(value));
  return json::to_compact_text(object);
}

inline std::string without(const std::string& base, const std::string& key) {
  json::JsonValue object = parse(base);
  object.as_object()->erase(key);
  return json::to_compact_text(object);
}

}  // namespace vorn::desktop::events::test_json
