/*
 * Pins the exact bytes of the JSON envelope that answers a client request. The tests build a
 * success or failure envelope around a nonce, encode it and compare the whole string, so key
 * order, spacing and escaping all count. The last test checks the size limit, beyond which
 * encoding yields no value.
 */
#include "sdk/envelope.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn::sdk {
namespace {

// These 43 characters need no JSON escaping, so the nonce can be pasted unchanged into the
// expected strings.
const std::string kEnvelopeNonce = "abcdefghijklmnopqrstuvwxyz-_ABCDEFGHIJ01234";

TEST(SdkEnvelope, not_running_failure_bytes) {
  EXPECT_EQ(encode_envelope(failure_envelope(kEnvelopeNonce, client_error(ClientCode::not_running))),
            R"({"failure":{"details":{"next_action":"start"},"error":"runtime.not_running",)"
            R"("message":"Verified native runtime is not running."},"nonce":")" +
                kEnvelopeNonce + R"(","ok":false,"operation":"resolve-direct-engine","schema":"vorn-runtime-client/v1",)"
                         R"("status":503})");
}

TEST(SdkEnvelope, escapes_texts_the_standard_way) {
  const ClientError error = client_error(ClientCode::browser_unexpected_file, "a \"b\" \\ \b\t\n\f\r \x01\x1f \x7f/\xc3\xa9");
  EXPECT_EQ(encode_envelope(failure_envelope(kEnvelopeNonce, error)),
            R"({"failure":{"details":{"next_action":"reinstall_engine"},"error":"browser.unexpected_file",)"
            R"("message":"a \"b\" \\ \b\t\n\f\r \u0001\u001f )" "\x7f/\xc3\xa9" R"("},"nonce":")" + kEnvelopeNonce +
                R"(","ok":false,"operation":"resolve-direct-engine","schema":"vorn-runtime-client/v1",)"
                R"("status":409})");
}

TEST(SdkEnvelope, success_sorts_every_object) {
  json::JsonObjectBuilder handshake;
  // Keys go in out of order on purpose and must come out sorted at each level, while the list
  // keeps b before a, because the order of an array carries meaning.
  handshake.put("protocol", "vorn-runtime/v1").put("nonce", "n").put("capabilities", json::text_list({"b", "a"}));
  json::JsonObjectBuilder engine;
  engine.put("version", "1.2.3.4-vorn.1").put("default", true).put("chromium", "1.2.3.4");
  EXPECT_EQ(encode_envelope(success_envelope(kEnvelopeNonce, handshake.finish(), engine.finish())),
            R"({"engine":{"chromium":"1.2.3.4","default":true,"version":"1.2.3.4-vorn.1"},)"
            R"("handshake":{"capabilities":["b","a"],"nonce":"n","protocol":"vorn-runtime/v1"},)"
            R"("nonce":")" + kEnvelopeNonce + R"(","ok":true,"operation":"resolve-direct-engine",)"
            R"("schema":"vorn-runtime-client/v1"})");
}

TEST(SdkEnvelope, at_most_65536_bytes) {
  // Measures an envelope whose x is empty, then fills x with the missing number of bytes. Each p
  // is one unescaped byte, so the result is exactly size bytes long; size must not be below the
  // base, or the unsigned subtraction wraps.
  const auto sized = [](std::size_t size) {
    json::JsonObjectBuilder engine;
    engine.put("x", "");
    const std::size_t base = encode_envelope(success_envelope(kEnvelopeNonce, json::JsonObjectBuilder().finish(), engine.finish()))->size();
    json::JsonObjectBuilder padded;
    padded.put("x", std::string(size - base, 'p'));
    return success_envelope(kEnvelopeNonce, json::JsonObjectBuilder().finish(), padded.finish());
  };
  EXPECT_EQ(encode_envelope(sized(65536))->size(), 65536u);
  EXPECT_FALSE(encode_envelope(sized(65537)));
}

}  // namespace
}  // namespace vorn::sdk
