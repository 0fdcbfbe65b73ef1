/*
 * Draws random bytes into a secret buffer and regroups them from eight bits to five, giving the
 * text of a recovery code.
 */
#include "native_sync/recovery_code.hpp"

#include <cstdint>

#include "platform/user_data_protection.hpp"

namespace vorn::desktop::native_sync {

namespace {
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
}  // namespace

SecretText encode_recovery_code(std::span<const unsigned char, kRecoveryCodeBytes> bytes) {
  SecretText code;
  std::uint32_t bits = 0;
  int held = 0;
  std::size_t written = 0;
  const auto put = [&](std::uint32_t value) {
    // Counts characters without hyphens: 52 characters take 12 hyphens, 64 in all.
    if (written != 0 && written % 4 == 0) code.push_back('-');
    code.push_back(kAlphabet[value & 0x1F]);
    ++written;
  };
  for (const unsigned char byte : bytes) {
    // At most 4 bits wait here, so 12 hold them and the new byte. A first byte 0xFF puts 31, "7",
    // and leaves 3 bits.
    bits = ((bits << 8) | byte) & 0xFFF;
    held += 8;
    while (held >= 5) {
      held -= 5;
      put(bits >> held);
    }
  }
  // 256 bits leave one, followed by four zero bits.
  if (held > 0) put(bits << (5 - held));
  secure_zero(&bits, sizeof bits);
  return code;
}

Result<SecretText, std::string> new_recovery_code(RandomFill fill) {
  // A null source selects the platform's generator.
  if (fill == nullptr) fill = platform::fill_random_with_fallback;
  SecretBytes bytes;
  bytes.resize(kRecoveryCodeBytes);
  if (!fill(bytes.mutable_bytes())) return fail(std::string(kNoRandomForCode));
  SecretText code =
      encode_recovery_code(std::span<const unsigned char, kRecoveryCodeBytes>(bytes.data(), kRecoveryCodeBytes));
  bytes.release();
  return code;
}

}  // namespace vorn::desktop::native_sync
