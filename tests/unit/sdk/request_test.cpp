/*
 * Checks which bytes validate_client_request accepts as a request and what it keeps from them. A
 * builder writes a valid request whose nonce, engine version and tail can be replaced, and the
 * table rows mostly change one thing in it, with a single error expected for the refused ones. The
 * last test reads the parsed fields back.
 */
#include "sdk/request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn::sdk {
namespace {

// A nonce has exactly 43 characters; the rows with 42 and 44 are refused.
const std::string kNonce(43, 'A');
const std::string kBinding = R"({"mode":"v1","descriptor_path":null,"home":null,"endpoint":null})";

// The engine version and the extra text are pasted in as raw JSON, so a version string has to
// bring its own quotes and an extra key its leading comma.
std::string request(const std::string& nonce = kNonce, const std::string& engine_version = "null",
                    const std::string& extra = "") {
  return R"({"schema":"vorn-runtime-client/v1","nonce":")" + nonce +
         R"(","operation":"resolve-direct-engine","binding":)" + kBinding + R"(,"engine_version":)" +
         engine_version + extra + "}";
}

// Trailing spaces are legal after a JSON value, so padding changes nothing but the size, and the
// refusal at 16385 bytes can only come from the limit.
std::string padded_to(std::string text, std::size_t size) {
  text.resize(size, ' ');
  return text;
}

TEST(SdkRequest, validation_table) {
  const struct {
    const char* what;
    std::string bytes;
    bool valid;
  } cases[] = {
      {"plain", request(), true},
      {"16384 bytes", padded_to(request(), 16384), true},
      {"16385 bytes", padded_to(request(), 16385), false},
      {"empty", "", false},
      {"byte-order mark", "\xef\xbb\xbf" + request(), false},
      {"leading white space", " \n\t\r" + request(), true},
      {"keys in another order",
       R"({"engine_version":null,"binding":)" + kBinding +
           R"(,"operation":"resolve-direct-engine","nonce":")" + kNonce + R"(","schema":"vorn-runtime-client/v1"})",
       true},
      {"an engine version", request(kNonce, R"("126.0.6478.61-vorn.3")"), true},
      {"a sixth key", request(kNonce, "null", R"(,"extra":1)"), false},
      {"no engine_version",
       R"({"schema":"vorn-runtime-client/v1","nonce":")" + kNonce +
           R"(","operation":"resolve-direct-engine","binding":)" + kBinding + "}",
       false},
      {"engine_version a number", request(kNonce, "5"), false},
      {"engine_version not a version", request(kNonce, R"("126.0.6478.61")"), false},
      {"a repeated key with equal values", request(kNonce, "null", R"(,"engine_version":null)"), false},
      {"nonce of 42", request(std::string(42, 'A')), false},
      {"nonce of 44", request(std::string(44, 'A')), false},
      {"nonce with =", request(std::string(42, 'A') + "="), false},
      {"nonce with +", request(std::string(42, 'A') + "+"), false},
      {"nonce with /", request(std::string(42, 'A') + "/"), false},
      {"nonce of the whole alphabet", request("ABCXYZabcxyz0123456789-_" + std::string(19, 'q')), true},
      {"schema with its last character changed", [] {
         std::string r = request();
         // The replacement has the same length, so the schema differs in its last character and
         // the rest of the request stays valid.
         r.replace(r.find("client/v1"), 9, "client/v2");
         return r;
       }(), false},
      {"operation with a trailing space", [] {
         std::string r = request();
         r.replace(r.find("resolve-direct-engine"), 21, "resolve-direct-engine ");
         return r;
       }(), false},
      {"binding refused", [] {
         std::string r = request();
         // The search includes both quotes, so it finds the binding's mode and not the schema,
         // where v1 follows a slash.
         r.replace(r.find(R"("v1")"), 4, R"("V1")");
         return r;
       }(), false},
      {"not UTF-8", request(kNonce, "null", R"(,"x":")" "\xff" R"(")"), false},
      {"a value after the object", request() + " {}", false},
      {"an array", "[" + request() + "]", false},
      {"an empty object", "{}", false},
  };
  for (const auto& c : cases) {
    const auto parsed = validate_client_request(c.bytes);
    EXPECT_EQ(parsed.has_value(), c.valid) << c.what;
    if (!parsed) {
      // The error may be read only when there is no value, hence the check around it.
      EXPECT_EQ(parsed.error(), RequestFailure::invalid_request) << c.what;
    }
  }
}

TEST(SdkRequest, keeps_the_nonce_binding_and_version) {
  const std::string nonce = "abcdefghijklmnopqrstuvwxyz-_ABCDEFGHIJ01234";
  std::string text = request(nonce, R"("126.0.6478.61-vorn.3")");
  // Eleven characters is the length of "home":null with its quotes, so the null is swapped for a
  // path and the comma after it stays.
  text.replace(text.find(R"("home":null)"), 11, R"("home":"/srv/vorn")");
  const auto parsed = validate_client_request(text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->nonce, nonce);
  EXPECT_EQ(parsed->operation, "resolve-direct-engine");
  EXPECT_EQ(parsed->engine_version, "126.0.6478.61-vorn.3");
  EXPECT_EQ(parsed->binding, (ClientBinding{std::nullopt, "/srv/vorn", std::nullopt}));
  // A JSON null is kept as an absent version, not as an empty string.
  EXPECT_EQ(validate_client_request(request())->engine_version, std::nullopt);
}

}  // namespace
}  // namespace vorn::sdk
