/*
 * Checks a minisign signature file over a message and gives back its trusted comment. The text is
 * cut into lines and the base64 fields are decoded into arrays of fixed size; algorithm and key id
 * are compared before OpenSSL does any hashing or signature work. Two signatures must then verify
 * under the same key, one over the message's digest and one over the first signature plus the
 * comment. The first step that fails decides which SignatureFailure the caller gets.
 */
#include "manifest/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <span>

#include "json/text.hpp"

namespace vorn::manifest {
namespace {

using Bytes = std::span<const unsigned char>;

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::array<unsigned char, 2> kPrehashed = {'E', 'D'};
constexpr std::array<unsigned char, 2> kLegacy = {'E', 'd'};
// Same two bytes as kLegacy with the opposite role: a public key must start with them, while a
// signature that does is refused.
constexpr std::array<unsigned char, 2> kKeyAlgorithm = {'E', 'd'};
constexpr std::size_t kKeyIdSize = 8;

// These views point into the signature file's text and are valid only as long as that text is.
struct SignatureLines {
  std::string_view signature;
  std::string_view trusted_comment;
  std::string_view global_signature;
};

// The four lines, or nothing for any other shape. A fifth (even empty) line, a
// carriage return or a missing final line feed all refuse the file.
std::optional<SignatureLines> split_lines(std::string_view file) {
  if (file.empty() || file.back() != '\n' || !json::is_valid_utf8(file)) return std::nullopt;
  // Dropping the last line feed leaves three separators between four lines. A file ending in two
  // line feeds still has a fourth one here, which yields an empty fifth piece and is refused.
  const auto text = file.substr(0, file.size() - 1);
  if (text.find('\r') != std::string_view::npos) return std::nullopt;
  std::array<std::string_view, 4> lines;
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    const auto end = text.find('\n', start);
    // Tested before the store, so a fifth piece ends the parse instead of being written past the
    // array.
    if (count == lines.size()) return std::nullopt;
    lines[count++] = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (count != lines.size() || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix) ||
      lines[1].empty() || lines[3].empty()) {
    return std::nullopt;
  }
  return SignatureLines{lines[1], lines[2].substr(kTrustedPrefix.size()), lines[3]};
}

// Exactly N bytes in padded standard base64, accepted only as their one encoding:
// stray low bits or white space would let two texts stand for one signature.
template <std::size_t N>
std::optional<std::array<unsigned char, N>> decode_base64(std::string_view text) {
  // Four characters for each started group of three bytes: N = 42 gives 56, N = 64 gives 88 and N
  // = 74 gives 100.
  constexpr std::size_t kEncoded = 4 * ((N + 2) / 3);
  if (text.size() != kEncoded) return std::nullopt;
  // EVP_DecodeBlock writes whole groups and turns padding into zero bytes, so the buffer is
  // rounded up. For N = 64 it fills 66 bytes, and the copy below drops the last two.
  std::array<unsigned char, kEncoded / 4 * 3> raw{};
  if (EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(text.data()), kEncoded) < 0) {
    return std::nullopt;
  }
  std::array<unsigned char, N> out{};
  std::copy_n(raw.begin(), N, out.begin());
  // EVP_EncodeBlock ends its output with a NUL, hence the extra byte. The comparison also catches
  // a wrong number of padding characters, which the decoder's return value does not reveal.
  std::array<unsigned char, kEncoded + 1> again{};
  EVP_EncodeBlock(again.data(), out.data(), N);
  if (std::string_view(reinterpret_cast<const char*>(again.data()), kEncoded) != text) return std::nullopt;
  return out;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

bool ed25519_verify(Bytes public_key, Bytes signature, Bytes message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return false;
  // The digest type stays null because Ed25519 does its own hashing, and the message has to go
  // through the one-shot EVP_DigestVerify.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Compared with 1 because OpenSSL may report errors as negative values, which would otherwise
  // count as true.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

std::optional<std::array<unsigned char, 64>> blake2b512(Bytes message) {
  std::array<unsigned char, 64> digest{};
  unsigned int length = 0;
  if (EVP_Digest(message.data(), message.size(), digest.data(), &length, EVP_blake2b512(), nullptr) != 1 ||
      length != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

Bytes bytes_of(std::string_view text) { return {reinterpret_cast<const unsigned char*>(text.data()), text.size()}; }

}  // namespace

Result<std::string, SignatureFailure> verify_minisign(std::string_view signature_file, std::string_view message,
                                                      std::string_view public_key) {
  const auto lines = split_lines(signature_file);
  if (!lines) return fail(SignatureFailure::layout);
  // Key: algorithm (2), key id (8), Ed25519 key (32). Signature: algorithm (2), key id
  // (8), signature (64).
  const auto key = decode_base64<42>(public_key);
  const auto signature = decode_base64<74>(lines->signature);
  const auto global = decode_base64<64>(lines->global_signature);
  if (!key || !signature || !global || !std::equal(kKeyAlgorithm.begin(), kKeyAlgorithm.end(), key->begin())) {
    return fail(SignatureFailure::encoding);
  }
  const Bytes algorithm = Bytes(*signature).first(2);
  // The legacy mark gets its own reason; any pair of bytes other than the two known marks is an
  // encoding failure.
  if (std::ranges::equal(algorithm, kLegacy)) return fail(SignatureFailure::legacy_algorithm);
  if (!std::ranges::equal(algorithm, kPrehashed)) return fail(SignatureFailure::encoding);
  // Bytes 2 to 9 of both arrays hold the key id, so a signature from another key is normally
  // reported as such and not as a failed verification.
  if (!std::ranges::equal(Bytes(*signature).subspan(2, kKeyIdSize), Bytes(*key).subspan(2, kKeyIdSize))) {
    return fail(SignatureFailure::key_mismatch);
  }
  const Bytes key_bytes = Bytes(*key).subspan(2 + kKeyIdSize);
  const Bytes signature_bytes = Bytes(*signature).subspan(2 + kKeyIdSize);
  const auto digest = blake2b512(bytes_of(message));
  if (!digest || !ed25519_verify(key_bytes, signature_bytes, *digest)) return fail(SignatureFailure::signature);

  // The global signature binds the trusted comment to this very signature.
  std::string signed_comment(signature_bytes.begin(), signature_bytes.end());
  signed_comment += lines->trusted_comment;
  if (!ed25519_verify(key_bytes, *global, bytes_of(signed_comment))) return fail(SignatureFailure::global_signature);
  return std::string(lines->trusted_comment);
}

}  // namespace vorn::manifest
