/*
 * Makes what proves that a request comes from a given device: random ids, a timed stamp, the text
 * to sign and the signed header value. A caller takes a stamp from new_request_stamp, passes it to
 * native_signed_text, and passes that text with the same stamp to device_proof. Random bytes come
 * from the platform first and from OpenSSL if that fails. Under VORN_TEST_HOOKS a mutex-guarded
 * Seams record can stand in for the clock and both generators.
 */
#include "cloud/native_proof.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "cloud/wire_text.hpp"
#include "platform/random.hpp"

namespace vorn::desktop::cloud {
namespace {

// Indexed by the enumerator's value, so the order must be that of NativeEndpoint and a new
// endpoint needs its path at the same position.
constexpr std::array<std::string_view, 9> kPaths = {
    "/v1/auth/native/capabilities", "/v1/auth/native/transactions", "/v1/auth/native/poll",
    "/v1/auth/native/redeem",       "/v1/auth/native/commit",       "/v1/auth/native/cancel",
    "/v1/auth/native/refresh",      "/v1/auth/native/logout",       "/v1/auth/native/daemon-grant"};
constexpr std::string_view kProtocolLine = "vorn-native-auth-request/v1";
constexpr char kHex[] = "0123456789abcdef";

#ifdef VORN_TEST_HOOKS
struct Seams {
  std::mutex mutex;
  std::optional<std::int64_t> time;
  std::optional<StampRandomForTests> random;
};
Seams& seams() {
  static Seams s;
  return s;
}
#endif

std::optional<std::int64_t> stamp_time() {
#ifdef VORN_TEST_HOOKS
  {
    const std::scoped_lock lock(seams().mutex);
    if (seams().time) return seams().time;
  }
#endif
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // Rounding goes down, not towards zero: half a second before 1970 gives -1, which
  // new_request_stamp refuses, where truncation would give 0.
  return std::chrono::floor<std::chrono::seconds>(since).count();
}

#ifdef VORN_TEST_HOOKS
// The seam's answer for one generator while the seam is set.
std::optional<bool> seam_random(bool StampRandomForTests::*fails, std::span<unsigned char> into) {
  const std::scoped_lock lock(seams().mutex);
  const auto& random = seams().random;
  // Without a seam the caller goes on to its real generator, whereas false counts as that
  // generator having failed.
  if (!random) return std::nullopt;
  if ((*random).*fails) return false;
  // At most 16 bytes are written; the rest of a longer buffer keeps what it held.
  const std::size_t n = std::min(into.size(), random->bytes.size());
  std::copy_n(random->bytes.begin(), n, into.begin());
  return true;
}
#endif

bool preferred_random(std::span<unsigned char> into) {
#ifdef VORN_TEST_HOOKS
  if (const auto seam = seam_random(&StampRandomForTests::preferred_fails, into)) return *seam;
#endif
  return platform::fill_random(into).has_value();
}

bool fallback_random(std::span<unsigned char> into) {
#ifdef VORN_TEST_HOOKS
  if (const auto seam = seam_random(&StampRandomForTests::fallback_fails, into)) return *seam;
#endif
  // RAND_bytes can report failure as 0 or -1, so the result is compared with 1 and not tested for
  // being non-zero.
  return RAND_bytes(into.data(), static_cast<int>(into.size())) == 1;
}

void append_hex(SecretText& out, std::span<const unsigned char> bytes) {
  for (const unsigned char b : bytes) {
    // The high half comes first, so the byte 0x4F is written as 4f.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
}

}  // namespace

// The second generator runs only when the first fails, and is then asked for the whole buffer
// again.
bool fill_stamp_random(std::span<unsigned char> into) { return preferred_random(into) || fallback_random(into); }

std::string_view native_endpoint_path(NativeEndpoint endpoint) { return kPaths[static_cast<std::size_t>(endpoint)]; }

bool is_native_success(NativeEndpoint endpoint, std::uint16_t status) {
  switch (endpoint) {
    case NativeEndpoint::Transactions:
      return status == 200 || status == 201;
    case NativeEndpoint::Logout:
      return status == 204;
    default:
      return status == 200;
  }
}

#ifdef VORN_TEST_HOOKS
void set_stamp_time_for_tests(std::optional<std::int64_t> unix_seconds) {
  const std::scoped_lock lock(seams().mutex);
  seams().time = unix_seconds;
}

void set_stamp_random_for_tests(std::optional<StampRandomForTests> random) {
  const std::scoped_lock lock(seams().mutex);
  seams().random = random;
}
#endif

std::optional<SecretText> native_random_uuid() {
  SecretBytes bytes;
  bytes.resize(16);
  if (!fill_stamp_random(bytes.mutable_bytes())) return std::nullopt;
  unsigned char* b = bytes.data();
  // These two lines set the version and variant bits and leave the others random: 0xAB in byte 6
  // becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  SecretText id;
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    append_hex(id, bytes.bytes().subspan(i, 1));
  }
  // It cannot fail, but an id that is not a UUID never leaves.
  if (!is_uuid_v4(id.view())) return std::nullopt;
  return id;
}

std::optional<RequestStamp> new_request_stamp() {
  const std::optional<std::int64_t> now = stamp_time();
  // A negative time must stop here, as the cast to unsigned below would make it a huge one.
  if (!now || *now < 0) return std::nullopt;
  std::optional<SecretText> id = native_random_uuid();
  if (!id) return std::nullopt;
  return RequestStamp{std::move(*id), static_cast<std::uint64_t>(*now)};
}

SecretText native_signed_text(std::string_view device_id, std::string_view install_id, NativeEndpoint endpoint,
                              std::span<const unsigned char> body, const RequestStamp& stamp) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  // The digest covers the exact bytes given, so the body must be sent unchanged after signing or
  // the proof no longer matches it.
  EVP_Digest(body.data(), body.size(), digest.data(), &length, EVP_sha256(), nullptr);
  SecretText text;
  for (const std::string_view line : {kProtocolLine, device_id, install_id, std::string_view("POST"),
                                      native_endpoint_path(endpoint)}) {
    text.append(line);
    text.push_back('\n');
  }
  append_hex(text, digest);
  text.push_back('\n');
  text.append(std::to_string(stamp.unix_s));
  text.push_back('\n');
  text.append(stamp.request_id.view());
  text.push_back('\n');
  return text;
}

Result<SecretText> device_proof(const device::DeviceKeys& keys, const SecretText& signed_text,
                                const RequestStamp& stamp) {
  const auto text = signed_text.bytes().bytes();
  const device::Signature signature = VORN_TRY(keys.sign(text));
  SecretText proof("v1.");
  // Time and id are repeated outside the signature, so the stamp must be the one signed_text was
  // built from; this function does not compare them.
  proof.append(std::to_string(stamp.unix_s));
  proof.push_back('.');
  proof.append(stamp.request_id.view());
  proof.push_back('.');
  // The 64 signature bytes are 21 groups of three, giving 84 characters, and one last byte giving
  // 2 more.
  proof.append(device::base64url_unpadded(signature));
  return proof;
}

}  // namespace vorn::desktop::cloud
