// signin.bin over a real device store folder: what the reader makes of each kind of
// file, the writer's exact bytes and the wiping of its buffer, and a failed write.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "capture_log.hpp"
#include "secret_releases.hpp"
#include "secret_store_home.hpp"
#include "signin/signin_file.hpp"

using namespace vorn::desktop::signin;
using vorn::SecretText;
using vorn::test::ReleasedTexts;
using vorn::test::ReleaseLog;

namespace {

constexpr std::string_view kRequestId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kRedemptionId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr std::string_view kInstallId = "16fd2706-8baf-433b-82eb-8c7fada847da";
constexpr std::string_view kTransactionId = "886313e1-3b8a-4372-9b90-0c9aee199e5d";
constexpr std::string_view kTransactionCode = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

// The base record the other two are made from: transaction present, no approval, no redeem
// attempts, and a deadline 900000 ms, or 15 minutes, after the start.
SigninFile file_at_wait() {
  SigninFile f;
  f.request_id = SecretText(kRequestId);
  f.redemption_id = SecretText(kRedemptionId);
  f.install_id = SecretText(kInstallId);
  f.step = SigninStep::wait;
  f.started_ms = 1700000000000;
  f.deadline_ms = 1700000900000;
  f.transaction = Transaction{SecretText(kTransactionId), SecretText(kTransactionCode), SecretText("ABCDE-FGHJK"),
                              "2030-01-01T00:00:00Z"};
  return f;
}

// Fills in the approval time and a non-zero attempt count, so a round trip of this record would
// show either of them being lost.
SigninFile file_at_redeem() {
  SigninFile f = file_at_wait();
  f.step = SigninStep::redeem;
  f.approved_ms = 1700000300000;
  f.redeem_attempts = 2;
  return f;
}

// The record without a transaction, which the writer puts down as null.
SigninFile file_at_create() {
  SigninFile f = file_at_wait();
  f.step = SigninStep::create;
  f.transaction.reset();
  return f;
}

// The copy is made before the temporary buffer behind the view is destroyed at the end of the
// statement.
std::string text_of(const SigninFile& f) { return std::string(serialize_signin_file(f).view()); }

// `text` with the first occurrence of `from` replaced by `to`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  // If the text is not found, the test is marked failed and the replace below throws out_of_range,
  // so a case never runs on unedited input.
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

class SigninFiles : public ::testing::Test {
 protected:
  // The result has three outcomes: an error for an unreadable file, a success holding nothing for
  // an absent one, and a success holding the record.
  [[nodiscard]] SigninFileRead read() const { return read_signin_file(home_.folder(), home_.protector()); }

  vorn::test::SecretStoreHome home_;
  CapturedLog log_;
};

TEST_F(SigninFiles, reads_each_kind_of_file_as_the_record_absent_or_unreadable) {
  const std::string wait = text_of(file_at_wait());
  // The same record as a positional list: the version first, then the values in the order of the
  // object's keys, with the transaction as a nested list of four. Ten values in all; dropping the
  // last makes it unreadable.
  const std::string array = R"([1,")" + std::string(kRequestId) + R"(",")" + std::string(kRedemptionId) +
                            R"(",")" + std::string(kInstallId) + R"(","redeem",1700000000000,1700000900000,[")" +
                            std::string(kTransactionId) + R"(",")" + std::string(kTransactionCode) +
                            R"(","ABCDE-FGHJK","2030-01-01T00:00:00Z"],1700000300000,2])";
  // Sealed content passes through the protector, plain content is a store file without sealing,
  // and raw bytes are written straight to the path with no store format around them.
  enum class Write { sealed, plain, raw };
  // Missing transaction and approved_ms keys read as null, but a missing step is an error, and so
  // are unknown or repeated keys. The numeric rows sit one past a limit: 4294967296 is 2^32, too
  // large for 32 unsigned bits, and 9223372036854775808 is 2^63, too large for a signed 64-bit
  // time. Swapping 40de for 10de changes only the UUID's version digit, which is enough for a
  // refusal.
  const struct {
    std::string name;
    Write write;
    std::string content;
    std::optional<SigninFile> expected;  // none: unreadable
  } cases[] = {
      {"the writer's full record", Write::sealed, text_of(file_at_redeem()), file_at_redeem()},
      {"the writer's record without transaction and approval", Write::sealed, text_of(file_at_create()),
       file_at_create()},
      {"a plain file of the same", Write::plain, text_of(file_at_create()), file_at_create()},
      {"v 2", Write::sealed, replaced(wait, R"("v":1)", R"("v":2)"), std::nullopt},
      {"v 256", Write::sealed, replaced(wait, R"("v":1)", R"("v":256)"), std::nullopt},
      {"an extra key", Write::sealed, replaced(wait, "{", R"({"x":null,)"), std::nullopt},
      {"a key twice", Write::sealed, replaced(wait, "{", R"({"redeem_attempts":0,)"), std::nullopt},
      {"no transaction key", Write::sealed,
       replaced(replaced(text_of(file_at_create()), R"("transaction":null,)", ""), R"("approved_ms":null,)", ""),
       file_at_create()},
      {"no step key", Write::sealed, replaced(wait, R"("step":"wait",)", ""), std::nullopt},
      {"the array form of ten values", Write::sealed, array, file_at_redeem()},
      {"the array form of nine", Write::sealed, replaced(array, ",2]", "]"), std::nullopt},
      {"an upper-case request id", Write::sealed, replaced(wait, kRequestId, "0F8FAD5B-D9CB-469F-A165-70867728950E"),
       std::nullopt},
      {"a version-1 UUID", Write::sealed, replaced(wait, kRedemptionId, "7c9e6679-7425-10de-944b-e07fc1f90ae7"),
       std::nullopt},
      {"a refused transaction code", Write::sealed, replaced(wait, kTransactionCode, "short"), std::nullopt},
      {"redeem_attempts 4294967296", Write::sealed,
       replaced(wait, R"("redeem_attempts":0)", R"("redeem_attempts":4294967296)"), std::nullopt},
      {"redeem_attempts -1", Write::sealed, replaced(wait, R"("redeem_attempts":0)", R"("redeem_attempts":-1)"),
       std::nullopt},
      {"a time past i64", Write::sealed,
       replaced(wait, R"("started_ms":1700000000000)", R"("started_ms":9223372036854775808)"), std::nullopt},
      {"x after the closing brace", Write::sealed, wait + "x", std::nullopt},
      {"white space around", Write::sealed, " \r\n\t" + wait + " \r\n\t", file_at_wait()},
      {"zero bytes", Write::raw, "", std::nullopt},
      {"plain text", Write::raw, "not a store file", std::nullopt},
      {"a store file of zero bytes", Write::plain, "", std::nullopt},
  };
  // Every case writes to the same file name, so each replaces the one before it.
  for (const auto& c : cases) {
    switch (c.write) {
      case Write::sealed: ASSERT_TRUE(home_.write_sealed(kSigninFileName, c.content)) << c.name; break;
      case Write::plain: home_.write_plain(kSigninFileName, c.content); break;
      case Write::raw: write_text(home_.folder() / kSigninFileName, c.content); break;
    }
    // The variable hides the fixture's method from its own initializer onwards, so the call needs
    // this->.
    const SigninFileRead read = this->read();
    if (c.expected) {
      ASSERT_TRUE(read && *read) << c.name;
      EXPECT_EQ(**read, *c.expected) << c.name;
    } else {
      EXPECT_FALSE(read) << c.name;
    }
    EXPECT_TRUE(home_.exists(kSigninFileName)) << c.name << ": the reader removes nothing";
  }
  std::filesystem::remove(home_.folder() / kSigninFileName);
  const SigninFileRead absent = read();
  ASSERT_TRUE(absent);
  // Absent is a success with nothing in it, which callers can tell from the unreadable cases
  // above.
  EXPECT_FALSE(*absent);
  EXPECT_THAT(log_.lines(), ::testing::IsEmpty());
}

TEST_F(SigninFiles, writes_the_compact_record_with_every_key_and_wipes_its_buffer) {
  const std::string expected =
      R"({"v":1,"request_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
      R"("redemption_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7",)"
      R"("install_id":"16fd2706-8baf-433b-82eb-8c7fada847da","step":"wait",)"
      R"("started_ms":1700000000000,"deadline_ms":1700000900000,)"
      R"("transaction":{"transaction_id":"886313e1-3b8a-4372-9b90-0c9aee199e5d",)"
      R"("transaction_code":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8","user_code":"ABCDE-FGHJK",)"
      R"("expires_at":"2030-01-01T00:00:00Z"},"approved_ms":null,"redeem_attempts":0})";
  EXPECT_EQ(text_of(file_at_wait()), expected);
  // Builds the second expectation from the first: the step changes, and everything from the
  // transaction key up to the comma before approved_ms becomes a null.
  EXPECT_EQ(text_of(file_at_create()),
            replaced(replaced(expected, R"("step":"wait")", R"("step":"create")"),
                     expected.substr(expected.find(R"("transaction":{)"),
                                     expected.find(R"(,"approved_ms")") - expected.find(R"("transaction":{)")),
                     R"("transaction":null)"));

  {
    // The recorders start after the serializations above, so they watch the write and not those.
    const ReleasedTexts texts;
    const ReleaseLog releases;
    // The writer returns true when it failed, hence the negated assertion.
    ASSERT_FALSE(write_signin_file(home_.store(), file_at_wait(), home_.protector()));
    EXPECT_TRUE(ReleasedTexts::wiped(expected)) << "the JSON buffer goes through the wiping release";
    // The list of releases is shared and read under its mutex; the lock ends with this block,
    // before the file is read back.
    const std::scoped_lock lock(vorn::test::released_mutex());
    for (const auto& r : vorn::test::released()) EXPECT_TRUE(r.zeros);
  }
  const SigninFileRead read = this->read();
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, file_at_wait());
  // A write that did not fail lets the step go on, and adds no log line.
  EXPECT_EQ(check_signin_file_write(false), (vorn::Result<void, SigninFailure>()));
  EXPECT_THAT(log_.lines(), ::testing::IsEmpty());
}

TEST_F(SigninFiles, a_failed_write_keeps_the_old_file_and_ends_the_step_unavailable) {
  // The old and the new record differ in step and transaction, so the read at the end can tell
  // which of them is on disk.
  ASSERT_FALSE(write_signin_file(home_.store(), file_at_create(), home_.protector()));
  const bool failed = write_signin_file(home_.failing_store(), file_at_wait(), home_.protector());
  EXPECT_TRUE(failed);
  EXPECT_THAT(log_.lines(), ::testing::IsEmpty()) << "the writer logs nothing";
  // Turning the failed write into a problem and a log line is this call's work, which is why the
  // log was still empty just before it.
  const auto checked = check_signin_file_write(failed);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), (SigninFailure{SigninProblem::Unavailable, false, false}));
  EXPECT_THAT(log_.lines(),
              ::testing::ElementsAre("WARN  vorn_desktop_lib::signin: step=signin_file result=write_failed"));
  const SigninFileRead read = this->read();
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, file_at_create());
  // Lists the whole folder, so a leftover under any other name would fail the comparison.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(home_.folder())) {
    names.push_back(entry.path().filename());
  }
  EXPECT_THAT(names, ::testing::ElementsAre(std::string(kSigninFileName))) << "no temporary is left";
}

}  // namespace
