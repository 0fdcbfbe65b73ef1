#pragma once

// The device proof of a native-auth request: the endpoints, the stamp made afresh
// for every attempt, the eight-line text that binds device, installation, path,
// body digest, time and request id, and the proof header signed over it.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "device/device_keys.hpp"

namespace vorn::desktop::cloud {

enum class NativeEndpoint : std::uint8_t {
  Capabilities, Transactions, Poll, Redeem, Commit, Cancel, Refresh, Logout, DaemonGrant
};

// "/v1/auth/native/" and the endpoint's name.
[[nodiscard]] std::string_view native_endpoint_path(NativeEndpoint endpoint);
// 200 or 201 for transactions, 204 for logout, 200 for every other endpoint.
[[nodiscard]] bool is_native_success(NativeEndpoint endpoint, std::uint16_t status);

struct RequestStamp {
  SecretText request_id;  // a random lower-case UUID of version 4
  std::uint64_t unix_s = 0;
};

// A lower-case UUID of version 4 from 16 random bytes (getrandom(2), else OpenSSL's
// generator); none when both generators fail.
[[nodiscard]] std::optional<SecretText> native_random_uuid();

// A stamp from the system clock and such a UUID; none before 1970 or when both
// generators fail.
[[nodiscard]] std::optional<RequestStamp> new_request_stamp();

// Fills `into` from the stamp's generators in turn (getrandom(2), else OpenSSL's);
// false when both fail. The other random values of the sign-in draw here too, so
// the seam below fixes or fails them alike.
[[nodiscard]] bool fill_stamp_random(std::span<unsigned char> into);

#ifdef VORN_TEST_HOOKS
// The stamp's time in unix seconds (below zero: before 1970); nullopt: the clock.
void set_stamp_time_for_tests(std::optional<std::int64_t> unix_seconds);
// What the two generators of the stamp's and the sign-in's random values give: the
// same fixed bytes (as many as asked for, at most 16), or a failure; nullopt: the
// real generators.
struct StampRandomForTests {
  std::array<unsigned char, 16> bytes{};
  bool preferred_fails = false;
  bool fallback_fails = false;
};
void set_stamp_random_for_tests(std::optional<StampRandomForTests> random);
#endif

// The eight lines, each ended by a line feed: the protocol line, device id,
// installation id, "POST", the endpoint's path, the SHA-256 of the body in
// lower-case hexadecimal, unix_s, request id.
[[nodiscard]] SecretText native_signed_text(std::string_view device_id, std::string_view install_id,
                                            NativeEndpoint endpoint, std::span<const unsigned char> body,
                                            const RequestStamp& stamp);

// "v1." + unix_s + "." + request_id + "." + the 86-character unpadded URL-safe base64
// of the Ed25519 signature of `signed_text`.
[[nodiscard]] Result<SecretText> device_proof(const device::DeviceKeys& keys, const SecretText& signed_text,
                                              const RequestStamp& stamp);

}  // namespace vorn::desktop::cloud
