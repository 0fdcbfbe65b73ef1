// The loopback client's pure rules: which requests may be sent and their bytes,
// which answer heads pass, the token text and the publication time.

#include <gtest/gtest.h>

#include "client/discovery.hpp"
#include "client/http_wire.hpp"
#include "client/started_at.hpp"

namespace {

using vorn::client::parse_response_head;
using vorn::client::ResponseHead;

// Lower-case UUID; the same digits in upper case are refused as a permit.
constexpr const char* kPermit = "0b5e6d1c-3f2a-4c8e-9d7b-1a2b3c4d5e6f";

// Adds the blank line that ends a head, so each header passed in must bring its own line end.
std::string head(const std::string& status_line, const std::string& headers) {
  return status_line + "\r\n" + headers + "\r\n";
}

TEST(WireRules, RequestsOutsideTheNarrowFormAreRefused) {
  // 16384 bytes is the largest body allowed and 16385 the first refused. A path needs the slash
  // after v1, and neither a space nor DEL (0x7f) may occur in it, since a space would end the path
  // early in the request line.
  const struct {
    const char* method;
    std::string path;
    std::size_t body;
    std::optional<std::string> permit;
    bool ok;
  } cases[] = {
      {"GET", "/v1/browsers", 0, std::nullopt, true},
      {"POST", "/v1/x", 16384, kPermit, true},
      {"POST", "/v1/x", 16385, std::nullopt, false},
      {"get", "/v1/x", 0, std::nullopt, false},
      {"PUT", "/v1/x", 0, std::nullopt, false},
      {"GET", "/v2/x", 0, std::nullopt, false},
      {"GET", "/v1", 0, std::nullopt, false},
      {"GET", "/v1/a b", 0, std::nullopt, false},
      {"GET", "/v1/a\x7f", 0, std::nullopt, false},
      {"GET", "/v1/x", 0, "0B5E6D1C-3F2A-4C8E-9D7B-1A2B3C4D5E6F", false},
  };
  for (const auto& c : cases) {
    // The view borrows from the string in the table, which lives longer than the call.
    const auto permit = c.permit ? std::optional<std::string_view>(*c.permit) : std::nullopt;
    EXPECT_EQ(vorn::client::request_acceptable(c.method, c.path, c.body, permit), c.ok) << c.method << " " << c.path;
  }
}

TEST(WireRules, RequestBytesCarryThePermitAfterTheFixedHeaders) {
  vorn::platform::SocketAddress v6;
  v6.family = vorn::platform::TcpFamily::ipv6;
  // With the other bytes zero, a last byte of 1 gives the loopback address ::1. The Host value
  // sets it in brackets, so that its colons are not confused with the one before the port.
  v6.address[15] = 1;
  v6.port = 4711;
  EXPECT_EQ(vorn::client::host_value(v6), "[::1]:4711");
  const std::string host = vorn::client::host_value(v6);
  const auto bytes = vorn::client::request_bytes({"POST", "/v1/x", host, "tok", "{}", kPermit});
  // The length 2 counts the body "{}" and not the permit, which is a header placed before the
  // blank line.
  EXPECT_EQ(bytes.view(),
            "POST /v1/x HTTP/1.1\r\nHost: [::1]:4711\r\nAuthorization: Bearer tok\r\n"
            "Content-Type: application/json\r\nContent-Length: 2\r\nConnection: keep-alive\r\n"
            "x-vorn-native-permit: " +
                std::string(kPermit) + "\r\n\r\n{}");
}

TEST(WireRules, AnswerHeadsPassOnlyInTheDaemonsForm) {
  const std::string json = "Content-Type: application/json\r\n";
  const std::string two = "Content-Length: 2\r\n";
  // The parser reports any well-formed status, 404 included, and leaves it to expected_status to
  // judge it. The space after the code is required while the phrase may be empty, so "404 " passes
  // and "200" at the line end does not. Header names match in any letter case and blanks around a
  // value are dropped, but the media type itself must be exact. 18446744073709551616 is 2^64 and
  // 65536 is 2^16, each one past what the integer type can hold, so neither may wrap to a small
  // number.
  const struct {
    const char* name;
    std::string head;
    std::optional<ResponseHead> expected;
  } cases[] = {
      {"plain", head("HTTP/1.1 200 OK", two + json), ResponseHead{200, 2}},
      {"plus sign status", head("HTTP/1.1 +202 Accepted", two + json), ResponseHead{202, 2}},
      {"trailing space only", head("HTTP/1.1 404 ", two + json), ResponseHead{404, 2}},
      {"charset", head("HTTP/1.1 200 OK", two + "content-type:  application/json; charset=utf-8 \r\n"),
       ResponseHead{200, 2}},
      {"connection keep-alive", head("HTTP/1.1 200 OK", two + json + "Connection: keep-alive\r\n"),
       ResponseHead{200, 2}},
      {"largest body", head("HTTP/1.1 200 OK", "Content-Length: 65536\r\n" + json), ResponseHead{200, 65536}},
      {"charset without space", head("HTTP/1.1 200 OK", two + "Content-Type: application/json;charset=utf-8\r\n"),
       std::nullopt},
      {"type in capitals", head("HTTP/1.1 200 OK", two + "Content-Type: Application/JSON\r\n"), std::nullopt},
      {"no type", head("HTTP/1.1 200 OK", two), std::nullopt},
      {"no length", head("HTTP/1.1 200 OK", json), std::nullopt},
      {"length too large", head("HTTP/1.1 200 OK", "Content-Length: 65537\r\n" + json), std::nullopt},
      {"length with plus", head("HTTP/1.1 200 OK", "Content-Length: +2\r\n" + json), std::nullopt},
      {"length beyond 64 bits", head("HTTP/1.1 200 OK", "Content-Length: 18446744073709551616\r\n" + json),
       std::nullopt},
      {"chunked", head("HTTP/1.1 200 OK", two + json + "Transfer-Encoding: chunked\r\n"), std::nullopt},
      {"connection close", head("HTTP/1.1 200 OK", two + json + "Connection: Close\r\n"), std::nullopt},
      {"location", head("HTTP/1.1 200 OK", two + json + "Location: /\r\n"), std::nullopt},
      {"two lengths", head("HTTP/1.1 200 OK", two + json + "content-length: 2\r\n"), std::nullopt},
      {"line without colon", head("HTTP/1.1 200 OK", two + json + "oops\r\n"), std::nullopt},
      {"no reason phrase", head("HTTP/1.1 200", two + json), std::nullopt},
      {"HTTP/1.0", head("HTTP/1.0 200 OK", two + json), std::nullopt},
      {"lower-case version", head("http/1.1 200 OK", two + json), std::nullopt},
      {"status beyond 16 bits", head("HTTP/1.1 65536 OK", two + json), std::nullopt},
      {"not UTF-8", head("HTTP/1.1 200 \xff", two + json), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_response_head(c.head), c.expected) << c.name;
}

TEST(WireRules, TheShutdownAloneExpects202) {
  EXPECT_EQ(vorn::client::expected_status("/v1/daemon/shutdown"), 202);
  // The path is compared whole: one more slash at the end makes it an ordinary path that expects
  // 200.
  EXPECT_EQ(vorn::client::expected_status("/v1/daemon/shutdown/"), 200);
  EXPECT_EQ(vorn::client::expected_status("/v1/runtime/handshake"), 200);
}

TEST(TokenText, OneFinalLineFeedIsTheOnlyDecoration) {
  const std::string hex(64, 'a');
  // A token with its line feed and the row of 65 digits are both 65 bytes long, so the length
  // cannot decide; the last byte must be the line feed. The longest row has 64 + 64 + 1 = 129
  // bytes, one over the limit in its name.
  const struct {
    const char* name;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"bare", std::string(32, '0') + std::string(32, 'f'), true},
      {"line feed", hex + "\n", true},
      {"CR LF", hex + "\r\n", false},
      {"two line feeds", hex + "\n\n", false},
      {"upper case", std::string(64, 'A'), false},
      {"63 digits", std::string(63, 'a'), false},
      {"65 digits", std::string(65, 'a'), false},
      {"empty", "", false},
      {"over 128 bytes", hex + hex + "\n", false},
  };
  for (const auto& c : cases) {
    const auto token = vorn::client::parse_token_text(c.bytes);
    EXPECT_EQ(token.has_value(), c.ok) << c.name;
    if (token) {
      // The first 64 bytes are the token, so the line feed must not end up in it and later in the
      // Authorization header.
      EXPECT_EQ(token->view(), c.bytes.substr(0, 64)) << c.name;
    } else {
      EXPECT_TRUE(vorn::runtime::is_runtime_unavailable(token.error())) << c.name;
    }
  }
}

TEST(StartedAt, OnlyRealUtcTimesInTheRuntimesForm) {
  // The calendar is checked and not just the shape: February 29 passes in 2024 and fails in 2023,
  // and April has no 31st. Second 60 is allowed as a leap second, while hour 24 is not. A point
  // needs at least one digit after it, and the final Z must be a capital with nothing behind it.
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"2026-12-17T08:04:24Z", true},
      {"2026-12-17T08:04:24.123456789Z", true},
      {"2024-02-29T23:59:60Z", true},
      {"2026-12-17T08:04:24+00:00", false},
      {"2026-12-17T08:04:24z", false},
      {"2026-12-17T08:04:24", false},
      {"2026-12-17T08:04:24.Z", false},
      {"2026-12-17 08:04:24Z", false},
      {"2023-02-29T00:00:00Z", false},
      {"2026-13-01T00:00:00Z", false},
      {"2026-04-31T00:00:00Z", false},
      {"2026-12-17T24:00:00Z", false},
      {"2026-12-17T08:04:24ZZ", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(vorn::client::is_utc_rfc3339(c.text), c.ok) << c.text;
}

TEST(OperationTime, TheFlagOrThePassedDeadlineEndsTheOperation) {
  vorn::client::CancelHandle cancel;
  // Thirty seconds are far enough away that this deadline cannot pass during the test, so whatever
  // ends the operation below is the flag.
  const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  EXPECT_TRUE(vorn::client::operation_deadline_passed(later, cancel.flag()));
  EXPECT_TRUE(vorn::client::operation_wait_step(later, cancel.flag()));
  // The deadline is taken just before the check and the steady clock never runs backwards, so the
  // check sees a time equal to it or later; equal already counts as passed.
  const auto passed = vorn::client::operation_deadline_passed(std::chrono::steady_clock::now(), cancel.flag());
  ASSERT_FALSE(passed);
  EXPECT_TRUE(vorn::client::is_operation_refusal(passed.error()));
  EXPECT_EQ(passed.error().kind(), vorn::runtime::ErrorKind::TimedOut);
  // A copy of the handle shares the flag with the original, so cancelling through the copy is seen
  // by both. cancel() works on a const handle because it changes the shared flag and not the
  // handle.
  const vorn::client::CancelHandle shared = cancel;
  shared.cancel();
  EXPECT_TRUE(cancel.cancelled());
  // The same call with the same deadline succeeded above; the flag set in between is what makes it
  // refuse now.
  const auto cancelled = vorn::client::operation_wait_step(later, cancel.flag());
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(vorn::client::is_operation_refusal(cancelled.error()));
}

}  // namespace
