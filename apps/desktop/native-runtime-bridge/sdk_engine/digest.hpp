#pragma once

// SHA-256 fed piece by piece, written as 64 lower-case hexadecimal digits.

#include <memory>
#include <optional>
#include <span>
#include <string>

#include <openssl/evp.h>

namespace vorn::sdk_engine {

class Sha256Stream {
 public:
  Sha256Stream();

  // False once the library failed; the stream then gives no digest.
  bool update(std::span<const unsigned char> bytes);
  [[nodiscard]] std::optional<std::string> finish_hex();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
  bool ok_ = false;
};

}  // namespace vorn::sdk_engine
