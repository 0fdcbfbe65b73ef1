#pragma once

// Failures of the JSON readers. A text reader's failure carries the rule's message
// and the 1-based line and the column where reading stopped; a value reader's failure
// carries only its message.

#include <cstddef>
#include <string>

namespace vorn::json {

struct RecordParseError {
  std::string message;  // e.g. "missing field `schema`"
  std::size_t line = 0;
  std::size_t column = 0;

  // The message followed by " at line L column C".
  [[nodiscard]] std::string text() const;

  friend bool operator==(const RecordParseError&, const RecordParseError&) = default;
};

// The failure of reading a record out of a JsonValue: no position.
struct ValueReadError {
  std::string message;

  friend bool operator==(const ValueReadError&, const ValueReadError&) = default;
};

}  // namespace vorn::json
