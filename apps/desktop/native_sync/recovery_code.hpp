#pragma once

// New recovery codes. A code is never shown on screen: it goes straight into the
// recovery file the user chooses, and lives in secret buffers until then.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/secret.hpp"

namespace vorn::desktop::native_sync {

inline constexpr std::size_t kRecoveryCodeBytes = 32;
inline constexpr std::string_view kNoRandomForCode = "the operating system could not generate a recovery code";

// The code of 32 bytes: RFC 4648 base32, most significant bit first, no padding,
// "-" before every fourth character after the first group (64 characters).
[[nodiscard]] SecretText encode_recovery_code(std::span<const unsigned char, kRecoveryCodeBytes> bytes);

// Fills its span from a random source; false when the source failed.
using RandomFill = bool (*)(std::span<unsigned char> into);

// A code of 32 bytes from `fill` (getrandom, else OpenSSL's generator), the bytes
// wiped after encoding; fails with kNoRandomForCode.
[[nodiscard]] Result<SecretText, std::string> new_recovery_code(RandomFill fill = nullptr);

}  // namespace vorn::desktop::native_sync
