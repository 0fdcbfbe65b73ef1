// What the browser sign-in shows and sends: the awaiting status with the authorize
// page, the poll fields from signin.bin's record and the loaded fixture identity in
// a home of the test's own, the device name's character cut and the machine's name.

#include "signin/browser_fields.hpp"

#include <gtest/gtest.h>

#include <string>

#include "device_identity/identity_check.hpp"
#include "identity_manager.hpp"
#include "scoped_env.hpp"

namespace vorn::desktop::signin {
namespace {

constexpr std::string_view kInstallId = "16fd2706-8baf-433b-82eb-8c7fada847da";
constexpr std::string_view kTransactionId = "886313e1-3b8a-4372-9b90-0c9aee199e5d";
constexpr std::string_view kTransactionCode = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

// A complete transaction with fixed values, so that the serialized texts can be compared byte for
// byte.
Transaction transaction() {
  return {SecretText(kTransactionId), SecretText(kTransactionCode), SecretText("ABCDE-FGHJK"),
          "2030-01-01T00:00:00.000Z"};
}

// Of the transaction, only the user code and the expiry appear in the expected status; its id and
// its transaction code stay out.
TEST(AwaitingBrowserStatus, shows_the_user_code_and_the_page_without_an_attempt) {
  EXPECT_EQ(serialize_signin_status(awaiting_browser_status(transaction())),
            R"({"status":"awaiting_browser","user_code":"ABCDE-FGHJK",)"
            R"("verification_uri":"https://vorn.example/account/authorize",)"
            R"("expires_at":"2030-01-01T00:00:00.000Z","problem":null,"attempt_id":null})");
  // The code travels in the fragment, which a browser does not send to the server with the page
  // request.
  EXPECT_EQ(authorize_address("ABCDE-FGHJK"), "https://vorn.example/account/authorize#code=ABCDE-FGHJK");
}

TEST(BuildPollRequest, sends_the_transaction_install_and_device_ids_then_the_code) {
  desktop::test::IdentityManagerHome home;
  SigninFile file;
  file.install_id = SecretText(kInstallId);
  // Without a transaction there is nothing to poll for, so building fails even though the install
  // id is set.
  EXPECT_EQ(build_poll_request(home.manager(), file).error(), SigninProblem::Unavailable);

  file.transaction = transaction();
  const auto request = build_poll_request(home.manager(), file);
  ASSERT_TRUE(request);
  SecretBytes body;
  request->serialize(body);
  // The device id is taken from the same manager the request was built with, so the test does not
  // depend on its value. The comparison is on text, so the order of the keys counts too.
  EXPECT_EQ(body.view(), R"({"transaction_id":")" + std::string(kTransactionId) + R"(","install_id":")" +
                             std::string(kInstallId) + R"(","device_id":")" +
                             device::ensure_device_identity(home.manager())->get().device_id +
                             R"(","transaction_code":")" + std::string(kTransactionCode) + R"("})");
}

// The count is in characters, not bytes: 120 of the 121 two-byte characters take 240 bytes, and
// the first three characters of the mixed row take 1 + 3 + 4 = 8. A text shorter than the count is
// kept whole.
TEST(TakeChars, keeps_whole_characters_up_to_the_count) {
  std::string two_byte;
  for (int i = 0; i < 121; ++i) two_byte += "\xC3\xA9";
  const struct {
    std::string text;
    std::size_t n;
    std::string kept;
  } cases[] = {
      {two_byte, 120, two_byte.substr(0, 240)},
      {"BOX", 120, "BOX"},
      {"a\xE2\x82\xAC\xF0\x9F\x98\x80z", 3, "a\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(take_chars(c.text, c.n), c.kept) << c.text;
}

TEST(MachineDisplayName, falls_back_to_computername_only_without_a_host_name) {
  ASSERT_TRUE(machine_display_name()) << "this machine has a host name";
  // Stays on for the three COMPUTERNAME cases and must be turned off again before the last check,
  // which needs the real host name.
  set_host_name_missing_for_tests(true);
  {
    const ScopedEnv unset("COMPUTERNAME", nullptr);
    EXPECT_EQ(machine_display_name(), std::nullopt);
  }
  {
    const ScopedEnv box("COMPUTERNAME", "BOX");
    EXPECT_EQ(machine_display_name(), "BOX");
  }
  {
    // A value that is not valid UTF-8 counts as no name; it is not repaired with replacement
    // characters.
    const ScopedEnv invalid("COMPUTERNAME", "B\xFFX");
    EXPECT_EQ(machine_display_name(), std::nullopt);
  }
  set_host_name_missing_for_tests(false);
  // With a host name available, COMPUTERNAME must not win even though it is set.
  const ScopedEnv fallback("COMPUTERNAME", "not-the-host-name");
  EXPECT_NE(machine_display_name(), "not-the-host-name");
}

}  // namespace
}  // namespace vorn::desktop::signin
