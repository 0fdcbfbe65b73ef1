#include <cstdint>
#include <string>

#include "recovery_file/recovery_file.hpp"

namespace vorn::desktop::recovery_file {
namespace {

constexpr std::size_t kCodeBytes = 32;

// The character's 5-bit value in "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", or -1.
int base32_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return 26 + (c - '2');
  return -1;
}

}  // namespace

FileResult<void> parse_recovery_code(std::string_view text) {
  const auto refused = [] {
    return std::unexpected(std::string("the selected file does not contain a canonical Vorn recovery code"));
  };
  if (text.size() != kRecoveryCodeLength) return refused();
  SecretBytes decoded;
  decoded.reserve(kCodeBytes);
  std::uint32_t bits = 0;
  int held = 0;
  bool valid = true;
  for (std::size_t i = 0; i < text.size() && valid; ++i) {
    if ((i + 1) % 5 == 0) {
      valid = text[i] == '-';
      continue;
    }
    const int value = base32_value(text[i]);
    valid = value >= 0;
    if (!valid) break;
    bits = ((bits << 5) | static_cast<std::uint32_t>(value)) & 0x1FFF;
    held += 5;
    if (held >= 8) {
      held -= 8;
      decoded.push_back(static_cast<unsigned char>(bits >> held));
    }
  }
  // 52 characters carry 260 bits: the 32 bytes and 4 bits that must be zero, so the
  // last character is "A" or "Q".
  valid = valid && decoded.size() == kCodeBytes && (text.back() & 0x6F) == 0x41;
  secure_zero(&bits, sizeof bits);
  if (!valid) return refused();
  return {};
}

}  // namespace vorn::desktop::recovery_file
