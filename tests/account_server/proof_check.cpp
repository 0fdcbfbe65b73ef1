/*
 * Judges a device proof in stages, returning a description of the first rule broken or an empty
 * string. The header line is found and split, its time and request id are checked, and then the
 * signed text is rebuilt from the registered device and the request so that the signature can be
 * verified over it. The decoders return an empty string for malformed input, which the size checks
 * after them turn into a failure. The caller's set of ids carries state from one request to the
 * next.
 */
#include "proof_check.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>

#include "sha256_hex.hpp"

namespace vorn::test {
namespace {

// Seconds allowed either way, bounds included: at 1000, times 700 and 1300 pass while 699 and 1301
// fail. The failure text repeats the number.
constexpr std::int64_t kClockSkew = 300;

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter because tolower is undefined for negative char values.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Standard base64 with its padding; empty when the text is not.
std::string base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return {};
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here: 44 characters
  // with one "=" give 33, trimmed to a 32-byte key.
  const auto pads = static_cast<std::size_t>(std::count(text.end() - 2, text.end(), '='));
  out.resize(static_cast<std::size_t>(n) - pads);
  return out;
}

// Unpadded URL-safe base64; empty when the text is not.
std::string base64url_decode(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) {
    // Refused before the translation below, which would otherwise let both alphabets through.
    if (c == '+' || c == '/' || c == '=') return {};
    c = c == '-' ? '+' : c == '_' ? '/' : c;
  }
  while (standard.size() % 4 != 0) standard.push_back('=');
  return base64_decode(standard);
}

bool is_request_id(std::string_view id) {
  if (id.size() != 36 || id[14] != '4') return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // One comparison catches both a missing dash and a misplaced one.
    if (dash != (id[i] == '-')) return false;
    if (!dash && std::string_view("0123456789abcdef").find(id[i]) == std::string_view::npos) return false;
  }
  return true;
}

bool verify(std::string_view public_key, std::string_view signature, std::string_view text) {
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()),
                                  public_key.size()),
      EVP_PKEY_free);
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 takes no separate digest, hence the null arguments. A key of the wrong length yields a
  // null key and so false.
  return key && context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
}

}  // namespace

std::string check_device_proof(const ProofRequest& request, const RegisteredDevice& device, std::int64_t now_unix_s,
                               std::set<std::string>& seen) {
  std::vector<std::string_view> proofs;
  for (const auto& [name, value] : request.headers) {
    if (same_name(name, "x-vorn-device-proof")) proofs.emplace_back(value);
  }
  if (proofs.size() != 1) return "expected one proof line, got " + std::to_string(proofs.size());
  std::vector<std::string_view> parts;
  for (std::string_view rest = proofs[0];;) {
    const std::size_t dot = rest.find('.');
    // Empty parts are kept, so "v1..x" counts as three and a trailing dot adds one.
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (parts.size() != 4 || parts[0] != "v1") return "not v1 and four parts";
  const std::string_view time = parts[1];
  std::int64_t unix_s = -1;
  const auto [end, ec] = std::from_chars(time.data(), time.data() + time.size(), unix_s);
  // from_chars stops at the first non-digit and accepts a minus sign, so "12x" is caught by the
  // end test and "-5" by the sign test; "007" falls to the leading-zero test.
  if (time.empty() || (time.size() > 1 && time[0] == '0') || ec != std::errc() || end != time.data() + time.size() ||
      unix_s < 0) {
    return "time not plain decimal";
  }
  if (unix_s < now_unix_s - kClockSkew || unix_s > now_unix_s + kClockSkew) return "time outside 300 s";
  const std::string id(parts[2]);
  if (!is_request_id(id)) return "request id not a lower-case UUID v4";
  // The id is spent here, before the signature is checked, so a retry after a bad signature needs
  // a new one. Earlier failures leave the set unchanged.
  if (!seen.insert(id).second) return "request id seen before";
  const std::string signature = base64url_decode(parts[3]);
  // 64 bytes are 512 bits, which take 86 characters of 6 bits.
  if (parts[3].size() != 86 || signature.size() != 64) return "signature not 86 URL-safe characters";
  if (request.method != "POST") return "method not POST";
  // The signer must produce these bytes exactly, including the final newline; time and id go in as
  // received.
  const std::string text = "vorn-native-auth-request/v1\n" + device.device_id + "\n" + device.install_id + "\nPOST\n" +
                           std::string(request.path) + "\n" + sha256_hex(std::string(request.body)) + "\n" +
                           std::string(time) + "\n" + id + "\n";
  const std::string public_key = base64_decode(device.sign_pub);
  if (public_key.size() != 32) return "registered key not 32 bytes";
  if (!verify(public_key, signature, text)) return "signature does not verify";
  return {};
}

}  // namespace vorn::test
