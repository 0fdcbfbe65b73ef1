/*
 * Wraps OpenSSL's raw-key calls for a signing and a key-exchange secret, and converts bytes to and
 * from base64. DeviceKeys keeps raw bytes, not OpenSSL keys: each derivation or signature builds a
 * key from them and frees it on return. from_raw computes the signing public key once, while
 * kx_public derives its key on each call. The encoders that return plain strings wrap those that
 * use secret buffers, so both give the same text.
 */
#include "device/device_keys.hpp"

#include <openssl/evp.h>

#include <memory>
#include <utility>

namespace vorn::desktop::device {
namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct SignDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// OpenSSL wipes the private key it holds when the key is freed.
Key private_key(int type, const SecretBytes& raw) {
  return Key(EVP_PKEY_new_raw_private_key(type, nullptr, raw.data(), raw.size()));
}

Result<PublicKey> public_of(int type, const SecretBytes& raw) {
  const Key key = private_key(type, raw);
  PublicKey out{};
  std::size_t length = out.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1 || length != out.size()) {
    return fail_msg("device key could not be read");
  }
  return out;
}

// EVP_EncodeBlock's output into `out`, which must have room for it and its NUL.
std::size_t encode_block(unsigned char* out, std::span<const unsigned char> bytes) {
  return static_cast<std::size_t>(EVP_EncodeBlock(out, bytes.data(), static_cast<int>(bytes.size())));
}

// Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
// appends: 32 bytes need 4 * 11 + 1 = 45.
std::size_t encoded_room(std::size_t length) { return 4 * ((length + 2) / 3) + 1; }

int sextet(char c, char c62, char c63) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == c62) return 62;
  if (c == c63) return 63;
  return -1;
}

}  // namespace

Result<DeviceKeys> DeviceKeys::from_raw(std::string created_at, std::span<const unsigned char, 32> seed,
                                        std::span<const unsigned char, 32> kx_secret) {
  DeviceKeys keys;
  keys.created_at_ = std::move(created_at);
  keys.seed_ = SecretBytes(seed);
  keys.kx_secret_ = SecretBytes(kx_secret);
  keys.sign_public_ = VORN_TRY(public_of(EVP_PKEY_ED25519, keys.seed_));
  return keys;
}

Result<PublicKey> DeviceKeys::kx_public() const { return public_of(EVP_PKEY_X25519, kx_secret_); }

Result<Signature> DeviceKeys::sign(std::span<const unsigned char> message) const {
  const Key key = private_key(EVP_PKEY_ED25519, seed_);
  const std::unique_ptr<EVP_MD_CTX, SignDeleter> context(EVP_MD_CTX_new());
  Signature out{};
  std::size_t length = out.size();
  // Ed25519 takes no separate digest in OpenSSL, so the digest type is null, and it signs in one
  // shot: EVP_DigestSign gets the whole message instead of a series of updates.
  if (!key || !context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), out.data(), &length, message.data(), message.size()) != 1 ||
      length != out.size()) {
    return fail_msg("device signature could not be made");
  }
  return out;
}

// The result is an ordinary string that is not wiped, so it suits public values; secrets go
// through base64_padded_secret.
std::string base64_padded(std::span<const unsigned char> bytes) {
  return std::string(base64_padded_secret(bytes).view());
}

SecretText base64_padded_secret(std::span<const unsigned char> bytes) {
  SecretBytes scratch;
  scratch.resize(encoded_room(bytes.size()));
  const std::size_t length = encode_block(scratch.data(), bytes);
  return SecretText(scratch.view().substr(0, length));
}

std::string base64url_unpadded(std::span<const unsigned char> bytes) {
  return std::string(base64url_secret(bytes).view());
}

SecretText base64url_secret(std::span<const unsigned char> bytes) {
  SecretBytes scratch;
  scratch.resize(encoded_room(bytes.size()));
  std::size_t length = encode_block(scratch.data(), bytes);
  while (length > 0 && scratch.data()[length - 1] == '=') --length;
  SecretText out;
  for (const unsigned char c : scratch.bytes().first(length)) {
    out.push_back(c == '+' ? '-' : c == '/' ? '_' : static_cast<char>(c));
  }
  return out;
}

Result<SecretBytes, std::string> decode_base64(std::string_view text, char c62, char c63, bool padded) {
  std::size_t body = text.size();
  // At most two "=" come off. A third stays in the body and is rejected as an invalid character:
  // "A===" fails at offset 1.
  for (int i = 0; padded && i < 2 && body > 0 && text[body - 1] == '='; ++i) --body;
  SecretBytes out;
  out.reserve(body * 3 / 4 + 1);
  std::uint32_t acc = 0;
  unsigned bits = 0;
  for (std::size_t i = 0; i < body; ++i) {
    const int value = sextet(text[i], c62, c63);
    if (value < 0) return std::unexpected("invalid character at offset " + std::to_string(i));
    // At most 6 bits wait from earlier characters and 6 are added, so 12 are enough to keep; the
    // cast below drops those already output.
    acc = ((acc << 6) | static_cast<std::uint32_t>(value)) & 0xfff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>(acc >> bits));
    }
  }
  // A single leftover character holds 6 bits, too few for a byte, so an unpadded length of 4n + 1
  // is refused.
  if (padded ? text.size() % 4 != 0 : body % 4 == 1) {
    return std::unexpected("invalid length " + std::to_string(text.size()));
  }
  // The 43 characters for 32 bytes carry 258 bits; the 2 left over must be zero, or several texts
  // would decode to the same key.
  if ((acc & ((1u << bits) - 1)) != 0) return std::unexpected(std::string("non-zero bits after the last byte"));
  return out;
}

}  // namespace vorn::desktop::device
