// The classification of native-auth replies that are not the endpoint's success:
// the 404 of the capabilities endpoint, statuses without an envelope, and the
// envelope read strictly and checked against its status and Retry-After lines.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/native_error.hpp"

namespace vorn::desktop::cloud {
namespace {

using Kind = NativeCallError::Kind;
using native_transport::NativeErrorCode;

// Builds the expected error for an envelope that was accepted. For the fingerprint, absent and
// empty are different results: absent when the member is missing or null, an empty string when it
// is there but is not 64 lower-case hex digits.
NativeCallError refused(NativeErrorCode code, std::uint16_t status, std::optional<std::uint32_t> retry = {},
                        std::optional<std::string> fingerprint = {}) {
  NativeCallError error = NativeCallError::of(Kind::Refused, status);
  error.code = code;
  error.retry_after_s = retry;
  error.registered_kx_fingerprint = std::move(fingerprint);
  return error;
}

// Pastes its arguments in unescaped, so a quote or backslash in the message would break the JSON.
// The details are raw JSON text: "null" gives "details":null, while an empty argument leaves the
// member out altogether.
std::string envelope(std::string_view code, std::string_view message, std::string_view details = "") {
  std::string text = R"({"error":")" + std::string(code) + R"(","message":")" + std::string(message) + "\"";
  if (!details.empty()) text += R"(,"details":)" + std::string(details);
  return text + "}";
}

// Calls the classifier directly with a status, headers and a body, without a server. The order of
// precedence shows in the cases: some statuses settle the result whatever the body says, and only
// the remaining ones have their envelope read and checked.
TEST(NativeResponse, classifies_by_endpoint_status_envelope_and_retry_after) {
  struct Case {
    std::string what;
    NativeEndpoint endpoint;
    std::uint16_t status;
    ReplyHeaders headers;
    std::string body;
    NativeCallError expected;
  };
  const std::string hex(64, 'a');
  // 238 letters, one two-byte and one three-byte character: 240 characters in 243 bytes. Since
  // this message is accepted and 241 letters are refused, the limit has to be counted in
  // characters; counting bytes would refuse this one.
  const std::string multi_byte = std::string(238, 'm') + "\xc3\xa9\xe2\x82\xac";  // 240 characters
  // The wait is given twice, here as the number 30 and in the Retry-After header as text. The
  // cases using this body change only the header, so the body is never the reason for a refusal.
  const std::string limited = envelope("auth.native.rate_limited", "wait", R"({"retry_after_s":30})");
  // A 404 means NotFound only for the capabilities endpoint; elsewhere its envelope is read and
  // gives a Refused error. A 500 stays a plain Status even with a valid envelope. A known code on
  // the wrong status, such as slow_down on 409, is Unexpected. For rate_limited, exactly one
  // Retry-After line must match retry_after_s in plain digits, so "030" fails against 30. In the
  // cases for 0, 86400 and 86401 the header and body agree, leaving the range alone to decide:
  // 86400 passes and its neighbour does not. Header names match in either letter case.
  const std::vector<Case> cases = {
      {"404 to capabilities", NativeEndpoint::Capabilities, 404, {}, envelope("auth.native.not_found", "x"),
       NativeCallError::of(Kind::NotFound, 404)},
      {"404 to refresh", NativeEndpoint::Refresh, 404, {}, envelope("auth.native.not_found", "x"),
       refused(NativeErrorCode::NotFound, 404)},
      {"201 to refresh", NativeEndpoint::Refresh, 201, {}, "{}", NativeCallError::of(Kind::Unexpected, 201)},
      {"200 to logout", NativeEndpoint::Logout, 200, {}, "{}", NativeCallError::of(Kind::Unexpected, 200)},
      {"302", NativeEndpoint::Poll, 302, {}, "", NativeCallError::of(Kind::Unexpected, 302)},
      {"600", NativeEndpoint::Poll, 600, {}, "", NativeCallError::of(Kind::Unexpected, 600)},
      {"500", NativeEndpoint::Poll, 500, {}, envelope("auth.native.unavailable", "x"),
       NativeCallError::of(Kind::Status, 500)},
      {"slow_down on 409", NativeEndpoint::Poll, 409, {}, envelope("auth.native.slow_down", "x"),
       NativeCallError::of(Kind::Unexpected, 409)},
      {"rate_limited with one Retry-After", NativeEndpoint::Poll, 429, {{"Retry-After", "30"}}, limited,
       refused(NativeErrorCode::RateLimited, 429, 30)},
      {"Retry-After 030", NativeEndpoint::Poll, 429, {{"retry-after", "030"}}, limited,
       NativeCallError::of(Kind::Unexpected, 429)},
      {"two Retry-After lines", NativeEndpoint::Poll, 429, {{"retry-after", "30"}, {"Retry-After", "30"}}, limited,
       NativeCallError::of(Kind::Unexpected, 429)},
      {"no Retry-After", NativeEndpoint::Poll, 429, {}, limited, NativeCallError::of(Kind::Unexpected, 429)},
      {"retry_after_s 0", NativeEndpoint::Poll, 429, {{"retry-after", "0"}},
       envelope("auth.native.rate_limited", "w", R"({"retry_after_s":0})"), NativeCallError::of(Kind::Unexpected, 429)},
      {"retry_after_s 86401", NativeEndpoint::Poll, 429, {{"retry-after", "86401"}},
       envelope("auth.native.rate_limited", "w", R"({"retry_after_s":86401})"),
       NativeCallError::of(Kind::Unexpected, 429)},
      {"retry_after_s 86400", NativeEndpoint::Poll, 429, {{"retry-after", "86400"}},
       envelope("auth.native.rate_limited", "w", R"({"retry_after_s":86400})"),
       refused(NativeErrorCode::RateLimited, 429, 86400)},
      {"Retry-After without retry_after_s", NativeEndpoint::Poll, 429, {{"retry-after", "30"}},
       envelope("auth.native.rate_limited", "w"), NativeCallError::of(Kind::Unexpected, 429)},
      {"empty message", NativeEndpoint::Poll, 410, {}, envelope("auth.native.expired", ""),
       NativeCallError::of(Kind::Unexpected, 410)},
      {"241 characters", NativeEndpoint::Poll, 410, {}, envelope("auth.native.expired", std::string(241, 'm')),
       NativeCallError::of(Kind::Unexpected, 410)},
      {"240 characters, some multi-byte", NativeEndpoint::Poll, 410, {}, envelope("auth.native.expired", multi_byte),
       refused(NativeErrorCode::Expired, 410)},
      {"error twice", NativeEndpoint::Poll, 403, {}, R"({"error":"device.limit","error":"device.limit","message":"m"})",
       NativeCallError::of(Kind::Unexpected, 403)},
      {"unknown keys skipped", NativeEndpoint::Poll, 403, {},
       R"({"x":[1],"error":"device.limit","message":"m","details":{"y":{}}})", refused(NativeErrorCode::DeviceLimit, 403)},
      {"unknown code", NativeEndpoint::Poll, 403, {}, envelope("device.Limit", "m"),
       NativeCallError::of(Kind::Unexpected, 403)},
      {"details null", NativeEndpoint::Poll, 403, {}, envelope("device.limit", "m", "null"),
       NativeCallError::of(Kind::Unexpected, 403)},
      {"fingerprint kept", NativeEndpoint::Poll, 409, {},
       envelope("device.kx_conflict", "m", R"({"registered_kx_fingerprint":")" + hex + "\"}"),
       refused(NativeErrorCode::DeviceKxConflict, 409, {}, hex)},
      {"fingerprint in upper case", NativeEndpoint::Poll, 409, {},
       envelope("device.kx_conflict", "m", R"({"registered_kx_fingerprint":")" + std::string(64, 'A') + "\"}"),
       refused(NativeErrorCode::DeviceKxConflict, 409, {}, "")},
      {"fingerprint a number", NativeEndpoint::Poll, 409, {},
       envelope("device.kx_conflict", "m", R"({"registered_kx_fingerprint":5})"),
       refused(NativeErrorCode::DeviceKxConflict, 409, {}, "")},
      {"fingerprint null", NativeEndpoint::Poll, 409, {},
       envelope("device.kx_conflict", "m", R"({"registered_kx_fingerprint":null,"retry_after_s":null})"),
       refused(NativeErrorCode::DeviceKxConflict, 409)},
      {"a second value after the envelope", NativeEndpoint::Poll, 410, {}, envelope("auth.native.expired", "m") + "{}",
       NativeCallError::of(Kind::Unexpected, 410)},
  };
  for (const Case& test : cases) {
    // Names the case in a failure message, as all of them share the one expectation below.
    SCOPED_TRACE(test.what);
    // The expected error is compared as a whole. A malformed fingerprint thus has to come back as
    // an empty string and still keep the conflict code, rather than turn the reply into
    // Unexpected.
    EXPECT_EQ(parse_native_response(test.endpoint, test.status, test.headers, test.body), test.expected);
  }
}

// Covers the parser by itself: one complete value, with unique keys in each object and nothing but
// white space around it.
TEST(NativeJson, refuses_repeated_keys_at_any_depth_and_trailing_values) {
  // The accepted form has a space on both sides and an object nested in an array, so neither white
  // space nor depth is a reason to refuse.
  EXPECT_TRUE(parse_native_json(R"( {"a":[{"b":1,"c":2}]} )"));
  for (const std::string_view body : {R"({"a":1,"\u0061":2})", R"({"x":[{"b":1,"b":1}]})"}) {
    const auto refused = parse_native_json(body);
    // Fatal, because error() on the next line needs a failed result.
    ASSERT_FALSE(refused) << body;
    EXPECT_EQ(refused.error().message, "duplicate native JSON key");
  }
  // Both objects are valid by themselves. The parser must look beyond the end of the first value
  // instead of stopping there.
  EXPECT_FALSE(parse_native_json(R"({"a":1} {"a":1})"));
  // Empty text holds no value and is refused; it does not count as null or as an empty object.
  EXPECT_FALSE(parse_native_json(""));
}

}  // namespace
}  // namespace vorn::desktop::cloud
