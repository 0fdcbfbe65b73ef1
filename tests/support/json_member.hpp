#pragma once

// The text value of a top-level member of a JSON object text; empty when the text
// does not parse or the member is missing or not text. Links vorn_json.

#include <string>

#include "json/reader.hpp"

inline std::string text_member(const std::string& json, const std::string& name) {
  const auto value = vorn::json::parse_json_value(json);
  const auto* found = value ? value->find(name) : nullptr;
  return found && found->as_text() ? *found->as_text() : std::string();
}
