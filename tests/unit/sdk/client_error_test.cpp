/*
 * Checks how a failed runtime client call becomes the code, status and message an SDK caller sees.
 * Small builders make ClientFailure values out of a text, an HTTP reply or a system error number,
 * and a table runs them through map_client_error with the cancel flag up or down. The later tests
 * pin the fixed messages and next actions, then start one step earlier, from runtime::IoError
 * values that client_failure first turns into a ClientFailure.
 */
#include "sdk/client_error.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace vorn::sdk {
namespace {

// The http and os builders start from this one, so a failure made here alone has no HTTP reply,
// error number or time-out mark, and only its text can decide the mapping.
ClientFailure text(std::string text) {
  ClientFailure failure;
  failure.text = std::move(text);
  return failure;
}

ClientFailure http(std::uint16_t status, std::string body) {
  // The body is copied here and moved only on the next line. Swapping the two steps would build
  // the text from a moved-from string.
  ClientFailure failure = text(client::http_failure_text({status, body}));
  failure.http = client::HttpFailure{status, std::move(body)};
  return failure;
}

// The text is the same for each number, so only the system and the number can change the result.
// The pair matters: 121 is a time-out for windows but not for posix, where it maps to
// runtime.not_running.
ClientFailure os(ErrorCodeSystem system, std::int32_t code) {
  ClientFailure failure = text("connect failed");
  failure.os_error = SystemErrorCode{system, code};
  return failure;
}

// The arguments go into the JSON unescaped. A message written as "a\\tb" in C++ therefore reaches
// the parser as the escape \t and decodes to a real tab, and more has to begin with its own comma
// to add a further key.
std::string reply(const std::string& error, const std::string& message, const std::string& more = "") {
  return R"({"error":")" + error + R"(","message":")" + message + "\"" + more + "}";
}

TEST(SdkErrorMap, map_table) {
  // One byte over the longest message accepted: the row with 240 bytes keeps its code, while this
  // one is treated as an unreadable reply.
  const std::string long_message(241, 'm');
  // The rows also fix which evidence wins: a cancel beats a time-out, and a time-out beats an HTTP
  // reply. A daemon's code is kept only in a well-formed reply whose status suits it, so
  // unauthorized passes with 401 but becomes runtime.transport, 502, when it comes with 400.
  const struct {
    const char* what;
    ClientFailure failure;
    bool cancelled;
    std::string_view code;
    // The expected status belongs to the mapped code, not to the reply: runtime.invalid_response
    // sent with 503 still comes out as 502.
    std::uint16_t status;
  } cases[] = {
      {"503 invalid_response", http(503, reply("runtime.invalid_response", "bad")), false, "runtime.invalid_response", 502},
      {"502 invalid_response", http(502, reply("runtime.invalid_response", "bad")), false, "runtime.invalid_response", 502},
      {"503 unavailable", http(503, reply("runtime.unavailable", "down")), false, "runtime.not_running", 503},
      {"400 invalid_request", http(400, reply("runtime.invalid_request", "no")), false, "runtime.invalid_request", 400},
      {"401 unauthorized", http(401, reply("unauthorized", "no")), false, "unauthorized", 401},
      {"403 suspended", http(403, reply("workspace.suspended", "no")), false, "workspace.suspended", 403},
      {"404 not_installed", http(404, reply("browser.not_installed", "no")), false, "browser.not_installed", 404},
      {"404 with {} details", http(404, reply("browser.not_found", "gone", R"(,"details":{})")), false,
       "browser.not_found", 404},
      {"404 with object details", http(404, reply("browser.not_found", "gone", R"(,"details":{"a":[1]})")), false,
       "browser.not_found", 404},
      {"details an array", http(404, reply("browser.not_found", "gone", R"(,"details":[])")), false,
       "runtime.transport", 502},
      {"a fourth key", http(404, reply("browser.not_found", "gone", R"(,"details":{},"hint":"x")")), false,
       "runtime.transport", 502},
      {"a third key not details", http(404, reply("browser.not_found", "gone", R"(,"hint":{})")), false,
       "runtime.transport", 502},
      {"message of 240 bytes", http(401, reply("unauthorized", std::string(240, 'm'))), false, "unauthorized", 401},
      {"message of 241 bytes", http(401, reply("unauthorized", long_message)), false, "runtime.transport", 502},
      {"empty message", http(401, reply("unauthorized", "")), false, "runtime.transport", 502},
      {"message with a tab", http(401, reply("unauthorized", "a\\tb")), false, "runtime.transport", 502},
      {"message with DEL", http(401, reply("unauthorized", "a\\u007fb")), false, "runtime.transport", 502},
      {"message with a C1 control", http(401, reply("unauthorized", "a\\u0085b")), false, "runtime.transport", 502},
      {"message with U+00A0", http(401, reply("unauthorized", "a\\u00a0b")), false, "unauthorized", 401},
      {"message a number", http(401, R"({"error":"unauthorized","message":5})"), false, "runtime.transport", 502},
      {"no message", http(401, R"({"error":"unauthorized"})"), false, "runtime.transport", 502},
      {"error a number", http(401, R"({"error":1,"message":"m"})"), false, "runtime.transport", 502},
      {"400 unauthorized", http(400, reply("unauthorized", "no")), false, "runtime.transport", 502},
      {"502 unavailable", http(502, reply("runtime.unavailable", "no")), false, "runtime.transport", 502},
      {"byte-order mark", http(401, "\xef\xbb\xbf" + reply("unauthorized", "no")), false, "runtime.transport", 502},
      {"repeated key", http(401, reply("unauthorized", "no", R"(,"error":"unauthorized")")), false,
       "runtime.transport", 502},
      {"not JSON", http(401, "unauthorized"), false, "runtime.transport", 502},
      {"an array", http(401, "[]"), false, "runtime.transport", 502},
      {"empty body", http(500, ""), false, "runtime.transport", 502},
      {"cancel with a 401", http(401, reply("unauthorized", "no")), true, "runtime.cancelled", 499},
      {"cancel with a time-out", deadline_failure(), true, "runtime.cancelled", 499},
      {"time-out kind", deadline_failure(), false,
       "runtime.timeout", 504},
      {"time-out kind beats an HTTP failure", [] {
         // Without the mark this reply would map to unauthorized, 401, so the row fails if the
         // HTTP reply is looked at before the time-out.
         auto f = http(401, reply("unauthorized", "no"));
         f.timed_out = true;
         return f;
       }(), false, "runtime.timeout", 504},
      {"ETIMEDOUT", os(ErrorCodeSystem::posix, ETIMEDOUT), false, "runtime.timeout", 504},
      {"Windows 10060", os(ErrorCodeSystem::windows, 10060), false, "runtime.timeout", 504},
      {"Windows 121", os(ErrorCodeSystem::windows, 121), false, "runtime.timeout", 504},
      {"Windows ETIMEDOUT's number", os(ErrorCodeSystem::windows, ETIMEDOUT), false, "runtime.not_running", 503},
      {"errno 121", os(ErrorCodeSystem::posix, 121), false, "runtime.not_running", 503},
      {"errno EAGAIN", os(ErrorCodeSystem::posix, EAGAIN), false, "runtime.not_running", 503},
      {"the HTTP status text", text("native HTTP status 500"), false, "runtime.transport", 502},
      {"other text", text("runtime unavailable"), false, "runtime.not_running", 503},
      {"nothing at all", ClientFailure{}, false, "runtime.not_running", 503},
  };
  for (const auto& c : cases) {
    // A fresh flag for each row keeps a cancelled row from affecting the ones after it.
    const CancelFlag cancel{c.cancelled};
    const ClientError error = map_client_error(c.failure, cancel);
    EXPECT_EQ(error.code, c.code) << c.what;
    EXPECT_EQ(error.status, c.status) << c.what;
    // The message is always the table's: a daemon's own never passes.
    EXPECT_EQ(error, client_error(std::ranges::find(kClientCodes, c.code, &ClientCodeRow::code)->id)) << c.what;
  }
}

// The literals are needed because the table test compares messages with client_error itself and
// would not notice a changed text or next action.
TEST(SdkErrorMap, fixed_texts_of_the_codes) {
  EXPECT_EQ(client_error(ClientCode::timeout),
            (ClientError{"runtime.timeout", "Native operation timed out.", 504, "retry"}));
  EXPECT_EQ(client_error(ClientCode::not_running),
            (ClientError{"runtime.not_running", "Verified native runtime is not running.", 503, "start"}));
  EXPECT_EQ(client_error(ClientCode::storage),
            (ClientError{"runtime.storage", "Native SDK result could not be encoded.", 500, "retry"}));
  // A text given by the caller replaces only the message; the code, the status 409 and the next
  // action still come from the code's row.
  EXPECT_EQ(client_error(ClientCode::browser_unexpected_file, "The engine folder has an unexpected file (x)."),
            (ClientError{"browser.unexpected_file", "The engine folder has an unexpected file (x).", 409,
                         "reinstall_engine"}));
}

TEST(SdkErrorMap, reads_the_runtime_codes_errors) {
  using runtime::IoError;
  using platform::ErrorKind;
  const CancelFlag clear{false};
  // Runs both steps, IoError to ClientFailure to code, with a flag that is never raised, so a
  // cancel cannot hide what the error itself maps to.
  const auto mapped = [&](IoError e) { return map_client_error(client_failure(std::move(e)), clear).code; };

  // The kind decides here, not the words: the same result is expected although the text speaks of
  // an unavailable operation.
  EXPECT_EQ(mapped(IoError(ErrorKind::TimedOut, "native operation unavailable")), "runtime.timeout");
  EXPECT_EQ(mapped(IoError(platform::OsError{ETIMEDOUT})), "runtime.timeout");
  EXPECT_EQ(mapped(IoError(platform::OsError{EREMOTEIO})), "runtime.not_running");
  // A receive time-out set on the socket answers EAGAIN: no time-out by itself.
  EXPECT_EQ(mapped(IoError(platform::OsError{EAGAIN})), "runtime.not_running");
  EXPECT_EQ(mapped(IoError(ErrorKind::PermissionDenied, "runtime unavailable")), "runtime.not_running");
  // The kind given below is Other, so the time-out can only be recognised from the error number
  // inside the diagnosis.
  runtime::Diagnosed diagnosed;
  diagnosed.os_error = ETIMEDOUT;
  EXPECT_EQ(mapped(IoError(ErrorKind::Other, diagnosed)), "runtime.timeout");

  // The HTTP reply travels as the detail of the IoError. If client_failure dropped it, only the
  // status text would be left, and that maps to runtime.transport instead of browser.not_found.
  const auto http = IoError::with_detail(ErrorKind::Other,
                                         client::HttpFailure{404, R"({"error":"browser.not_found","message":"m"})"});
  const ClientFailure failure = client_failure(http);
  EXPECT_EQ(failure.text, "native HTTP status 404");
  EXPECT_EQ(map_client_error(failure, clear).code, "browser.not_found");
  // A body that is not the expected JSON gives no daemon code to keep, so the result falls back to
  // runtime.transport.
  const auto unreadable = IoError::with_detail(ErrorKind::Other, client::HttpFailure{500, "oops"});
  EXPECT_EQ(mapped(unreadable), "runtime.transport");
}

}  // namespace
}  // namespace vorn::sdk
