/*
 * Wraps OpenSSL's EVP digest calls so that a failure sticks: the constructor, update and
 * finish_hex share ok_, and once it is false no digest comes out.
 */
#include "sdk_engine/digest.hpp"

#include <array>

namespace vorn::sdk_engine {

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
}

bool Sha256Stream::update(std::span<const unsigned char> bytes) {
  ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1;
  return ok_;
}

std::optional<std::string> Sha256Stream::finish_hex() {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length) != 1 || length != digest.size()) {
    ok_ = false;
    return std::nullopt;
  }
  // The context is finalised, so a later update or second finish_hex must fail.
  ok_ = false;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(2 * digest.size(), '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // High half first: 0xa5 is written as "a5".
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
  return hex;
}

}  // namespace vorn::sdk_engine
