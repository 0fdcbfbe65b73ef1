#pragma once

// Writers for JsonValue. Objects are written in the order they hold, which is the
// byte order of member names; texts are escaped as append_quoted says; integers in
// decimal; floating values in their shortest form; non-finite values as null.

#include <string>

#include "json/value.hpp"

namespace vorn::json {

// Compact: no white space at all. This is also the canonical text of a value.
void append_compact(std::string& out, const JsonValue& value);
[[nodiscard]] std::string to_compact_text(const JsonValue& value);
[[nodiscard]] inline std::string canonical_json(const JsonValue& value) { return to_compact_text(value); }

// Indented by two spaces per level: "{" and a line feed, one member per line as the
// quoted name, ": " and the value, a comma after every member but the last, the
// closing brace on its own line at the opening line's indentation; lists alike;
// empty objects and lists as "{}" and "[]". Line ends are "\n" only, and the text
// ends with one line feed (the settings.json form).
[[nodiscard]] std::string to_indented_text(const JsonValue& value);

}  // namespace vorn::json
