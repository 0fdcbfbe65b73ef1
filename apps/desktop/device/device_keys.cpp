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

std::size_t encoded_room(std::size_t length) { return 4 * ((length + 2) / 3) + 1; }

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
  if (!key || !context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), out.data(), &length, message.data(), message.size()) != 1 ||
      length != out.size()) {
    return fail_msg("device signature could not be made");
  }
  return out;
}

std::string base64_padded(std::span<const unsigned char> bytes) {
  std::string out(encoded_room(bytes.size()), '\0');
  out.resize(encode_block(reinterpret_cast<unsigned char*>(out.data()), bytes));
  return out;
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

}  // namespace vorn::desktop::device
