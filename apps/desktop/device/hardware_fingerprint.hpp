#pragma once

// The device ids derived from the hardware: the fingerprint of the canonical
// hardware text, the machine-wide id (the same for every user of the machine) and
// the per-user id, all in one 26-character base32 form.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "device/hardware_ids.hpp"

namespace vorn::desktop::device {

struct HardwareFingerprint {
  std::string text;               // the canonical hardware text
  std::string hw_hash;            // SHA-256 of the text, 64 lower-case hexadecimal digits
  std::string machine_device_id;  // base32 of the first 16 bytes of SHA-256 over the raw digest
};

// None exactly when the identifiers have no canonical text.
[[nodiscard]] std::optional<HardwareFingerprint> hardware_fingerprint(const HardwareIds& ids);

[[nodiscard]] std::string hex_encode_32(std::span<const unsigned char, 32> bytes);

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits; none when it cannot be made.
[[nodiscard]] std::optional<std::string> sha256_hex(std::span<const unsigned char> bytes);

// The machine-wide id of an hw_hash: only exactly 64 digits of 0-9 and a-f are taken.
[[nodiscard]] std::optional<std::string> machine_device_id_from_hw_hash(std::string_view hw_hash);

// Base32 of the first 16 bytes of SHA-256 over "vorn-user-device/v1|" + hw_hash +
// "|" + scope: the device id of one operating-system user on this hardware.
[[nodiscard]] std::optional<std::string> user_device_id(std::string_view hw_hash, std::string_view scope);

// RFC 4648 base32, upper-case alphabet, no padding: 26 characters, the last from the
// final 3 bits and two zero bits.
[[nodiscard]] std::string base32_encode_16(std::span<const unsigned char, 16> bytes);

}  // namespace vorn::desktop::device
