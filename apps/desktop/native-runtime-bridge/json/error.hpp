#pragma once

// Failures of the JSON readers. A text reader's failure carries the rule's message
// and the 1-based line and the column where reading stopped; a value reader's failure
// carries only its message.

#include <cstddef>
#include <cstdint>
#include <string>

namespace vorn::json {

// Where a text reader stopped: malformed text or trailing characters, the end of
// the input inside a value, well-formed JSON of the wrong shape or a refused value,
// or a failed read of the input (never for text held in memory).
enum class ParseCategory : std::uint8_t { Syntax, Eof, Data, Io };

struct RecordParseError {
  std::string message;  // e.g. "missing field `schema`"
  std::size_t line = 0;
  std::size_t column = 0;
  // Set by the pull reader; readers that report only the message leave it Syntax.
  ParseCategory category = ParseCategory::Syntax;

  // The message followed by " at line L column C".
  [[nodiscard]] std::string text() const;

  // The category is left out: it follows from where reading stopped, which the
  // message and position already say.
  friend bool operator==(const RecordParseError& a, const RecordParseError& b) {
    return a.message == b.message && a.line == b.line && a.column == b.column;
  }
};

// The failure of reading a record out of a JsonValue: no position.
struct ValueReadError {
  std::string message;

  friend bool operator==(const ValueReadError&, const ValueReadError&) = default;
};

}  // namespace vorn::json
