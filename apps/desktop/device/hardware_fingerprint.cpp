/*
 * Derives the device ids from the canonical hardware text by hashing. hardware_fingerprint hashes
 * the text for the hw_hash and hashes that digest again for the machine-wide id, while
 * machine_device_id_from_hw_hash reaches the same id from the stored digits alone. Those two and
 * user_device_id all finish in device_id_of, which gives their ids one shape. A digest that cannot
 * be made travels through as an empty optional, and nothing is kept between calls.
 */
#include "device/hardware_fingerprint.hpp"

#include <openssl/evp.h>

#include <array>

#include "records/forms.hpp"

namespace vorn::desktop::device {
namespace {

using Digest = std::array<unsigned char, 32>;

std::optional<Digest> sha256_of(std::span<const unsigned char> bytes) {
  Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

std::optional<Digest> sha256_of(std::string_view text) {
  return sha256_of(std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

std::optional<std::string> device_id_of(const std::optional<Digest>& digest) {
  if (!digest) return std::nullopt;
  return base32_encode_16(std::span(*digest).first<16>());
}

// Digits sort below letters in ASCII, so one comparison splits them: '7' gives 7 and 'c' gives 99
// - 97 + 10 = 12. Other characters give meaningless values, so the caller checks the form first.
unsigned hex_value(char c) { return c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>(c - 'a' + 10); }

}  // namespace

std::optional<HardwareFingerprint> hardware_fingerprint(const HardwareIds& ids) {
  auto text = canonical_hardware_text(ids);
  if (!text) return std::nullopt;
  const auto digest = sha256_of(*text);
  if (!digest) return std::nullopt;
  // The second hash runs over the 32 raw bytes, not their 64 digits.
  // machine_device_id_from_hw_hash must do the same, or the two ids would differ.
  auto machine_id = device_id_of(sha256_of(*digest));
  if (!machine_id) return std::nullopt;
  return HardwareFingerprint{std::move(*text), hex_encode_32(*digest), std::move(*machine_id)};
}

std::string hex_encode_32(std::span<const unsigned char, 32> bytes) {
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (const unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::optional<std::string> sha256_hex(std::span<const unsigned char> bytes) {
  const auto digest = sha256_of(bytes);
  if (!digest) return std::nullopt;
  return hex_encode_32(*digest);
}

std::optional<std::string> machine_device_id_from_hw_hash(std::string_view hw_hash) {
  if (!records::is_lower_hex(hw_hash, 64)) return std::nullopt;
  Digest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // The high half comes first: "a3" gives 10 << 4 | 3 = 163.
    digest[i] = static_cast<unsigned char>(hex_value(hw_hash[2 * i]) << 4 | hex_value(hw_hash[2 * i + 1]));
  }
  return device_id_of(sha256_of(digest));
}

std::optional<std::string> user_device_id(std::string_view hw_hash, std::string_view scope) {
  std::string text = "vorn-user-device/v1|";
  text.append(hw_hash).append("|").append(scope);
  return device_id_of(sha256_of(text));
}

std::string base32_encode_16(std::span<const unsigned char, 16> bytes) {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  out.reserve(26);
  unsigned buffer = 0;
  unsigned bits = 0;
  for (const unsigned char b : bytes) {
    buffer = (buffer << 8 | b) & 0xFFFu;  // at most 4 + 8 bits are pending
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kAlphabet[(buffer >> bits) & 31];
    }
  }
  // 128 bits make 25 groups of five with 3 bits left over: a pending 101 becomes 10100, which is
  // 20, the letter U.
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

}  // namespace vorn::desktop::device
