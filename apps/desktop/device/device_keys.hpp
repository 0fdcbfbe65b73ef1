#pragma once

// The device's key material in memory: the Ed25519 signing key (its 32-byte seed
// with the public key) and the X25519 key-exchange secret, whose public key is
// derived when asked. The secrets live in secret buffers, wiped on release. Callers
// borrow the keys for one call and never copy them; an independent second set is
// made only through the key file's check (device_keys_file.hpp).

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/secret.hpp"

namespace vorn::desktop::device {

using PublicKey = std::array<unsigned char, 32>;
using Signature = std::array<unsigned char, 64>;

class DeviceKeys {
 public:
  // From raw 32-byte values; the signing public key is computed from the seed.
  [[nodiscard]] static Result<DeviceKeys> from_raw(std::string created_at, std::span<const unsigned char, 32> seed,
                                                   std::span<const unsigned char, 32> kx_secret);

  DeviceKeys(DeviceKeys&&) noexcept = default;
  DeviceKeys& operator=(DeviceKeys&&) noexcept = default;
  DeviceKeys(const DeviceKeys&) = delete;
  DeviceKeys& operator=(const DeviceKeys&) = delete;

  [[nodiscard]] const std::string& created_at() const { return created_at_; }
  [[nodiscard]] const PublicKey& sign_public() const { return sign_public_; }
  // The raw secrets, for the key file's writer: 32 bytes each.
  [[nodiscard]] const SecretBytes& seed() const { return seed_; }
  [[nodiscard]] const SecretBytes& kx_secret() const { return kx_secret_; }
  // The X25519 public key of the key-exchange secret.
  [[nodiscard]] Result<PublicKey> kx_public() const;
  // The pure Ed25519 signature (no pre-hash) of `message`.
  [[nodiscard]] Result<Signature> sign(std::span<const unsigned char> message) const;

 private:
  DeviceKeys() = default;
  std::string created_at_;
  SecretBytes seed_;
  PublicKey sign_public_{};
  SecretBytes kx_secret_;
};

// Padded standard base64 (44 characters for 32 bytes) and unpadded URL-safe base64.
[[nodiscard]] std::string base64_padded(std::span<const unsigned char> bytes);
// Padded standard base64 built in a secret buffer, for texts that must be wiped.
[[nodiscard]] SecretText base64_padded_secret(std::span<const unsigned char> bytes);
[[nodiscard]] std::string base64url_unpadded(std::span<const unsigned char> bytes);
// Unpadded URL-safe base64 built in a secret buffer: the text of a private key.
[[nodiscard]] SecretText base64url_secret(std::span<const unsigned char> bytes);

// Strict base64 over the alphabet whose last two characters are `c62` and `c63`:
// with `padded` the length is a multiple of four, filled by at most two "=", else
// there is no "=" at all; in both the bits after the last byte are zero, so each
// value has exactly one text. The errors name offsets, never characters: the text
// may be a private key.
[[nodiscard]] Result<SecretBytes, std::string> decode_base64(std::string_view text, char c62, char c63, bool padded);

}  // namespace vorn::desktop::device
