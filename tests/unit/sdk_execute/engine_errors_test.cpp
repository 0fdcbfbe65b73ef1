// What an SDK client is told for each way the engine check fails, and the cut that
// keeps a message within 240 bytes without splitting a character.

#include <gtest/gtest.h>

#include "json/text.hpp"
#include "sdk/executor.hpp"

namespace {

using vorn::sdk::cut_on_character;
using vorn::sdk::engine_client_error;
using Kind = vorn::sdk_engine::EngineCheckFailure::Kind;

TEST(EngineErrors, each_failure_has_its_code_status_next_action_and_own_text) {
  const struct {
    Kind kind;
    const char* code;
    unsigned status;
    const char* next;
    const char* message;
  } cases[] = {
      {Kind::invalid_inventory, "runtime.invalid_response", 502, "update_runtime",
       "Runtime returned an invalid browser inventory."},
      {Kind::no_default_engine, "browser.not_installed", 404, "install_engine",
       "No default Vorn Browser engine is installed."},
      {Kind::multiple_default_engines, "runtime.invalid_response", 502, "update_runtime",
       "Runtime returned more than one default engine."},
      {Kind::release_mismatch, "browser.not_installed", 404, "install_engine",
       "The default engine does not match the requested release."},
      {Kind::proof_unverified, "browser.not_installed", 404, "install_engine",
       "The installed engine proof could not be verified."},
      {Kind::file_mismatch, "browser.proof_mismatch", 409, "reinstall_engine",
       "An installed engine file does not match its signed proof."},
      {Kind::unexpected_file, "browser.unexpected_file", 409, "reinstall_engine",
       "The engine folder has an unexpected file (extra.txt); repair or reinstall the engine."},
      {Kind::timed_out, "runtime.timeout", 504, "retry", "Native engine verification timed out."},
  };
  for (const auto& c : cases) {
    // The second field is the name of the offending file, and here only unexpected_file has one;
    // the message of that row shows it in parentheses, while the other rows pass an empty text and
    // expect a fixed sentence.
    const auto error = engine_client_error({c.kind, c.kind == Kind::unexpected_file ? "extra.txt" : ""});
    // The message labels a failed row, because codes repeat: three kinds share
    // browser.not_installed and two share runtime.invalid_response, so the code alone would not
    // tell which row failed.
    EXPECT_EQ(error.code, c.code) << c.message;
    EXPECT_EQ(error.status, c.status) << c.message;
    EXPECT_EQ(error.next_action, c.next) << c.message;
    EXPECT_EQ(error.message, c.message);
  }
}

TEST(EngineErrors, a_cut_falls_back_to_the_last_whole_character) {
  const std::string two_byte = "\xc3\xa9";     // é
  const std::string four_byte = "\xf0\x9f\x98\x80";  // an emoji
  const struct {
    const char* name;
    std::string text;
    std::size_t expected;
  } cases[] = {
      {"240 ASCII bytes stay", std::string(240, 'a'), 240},
      {"241 ASCII bytes lose one", std::string(241, 'a'), 240},
      {"a two-byte character across byte 240", std::string(239, 'a') + two_byte + "b", 239},
      {"a two-byte character ending at byte 240", std::string(238, 'a') + two_byte + "b", 240},
      {"a four-byte character across byte 240", std::string(237, 'a') + four_byte + "b", 237},
      {"a short text", "short", 5},
  };
  for (const auto& c : cases) {
    // Offsets count from zero, so a limit of 240 keeps bytes 0 to 239. After 239 letters the
    // two-byte character takes bytes 239 and 240, so the cut goes back to 239; after 237 letters
    // the four-byte one takes 237 to 240 and the cut goes back to 237. With 238 letters the
    // character ends at byte 239 and stays whole, and just the b goes.
    const std::string cut = cut_on_character(c.text, 240);
    EXPECT_EQ(cut.size(), c.expected) << c.name;
    EXPECT_TRUE(vorn::json::is_valid_utf8(cut)) << c.name;
    // Valid UTF-8 of the right size could still be other text, so the result is also compared with
    // the start of the input.
    EXPECT_EQ(cut, c.text.substr(0, c.expected)) << c.name;
  }
}

}  // namespace
