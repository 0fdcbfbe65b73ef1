#pragma once

// A text written into the program. Check names and findings travel in diagnostics
// that leave the library, so they may never carry run-time text (a path, a user
// name, a message): this type can only be made from a literal, at compile time.

#include <string_view>

namespace vorn::runtime {

class FixedText {
 public:
  consteval FixedText(const char* text) : text_(text) {}  // NOLINT: implicit from a literal by design

  [[nodiscard]] constexpr std::string_view view() const { return text_; }
  friend constexpr bool operator==(FixedText a, FixedText b) { return a.text_ == b.text_; }
  friend constexpr bool operator==(FixedText a, std::string_view b) { return a.text_ == b; }

 private:
  std::string_view text_;
};

}  // namespace vorn::runtime
