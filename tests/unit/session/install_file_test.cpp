// auth-install.bin over a real device store folder: the accepted and damaged forms,
// the writer's exact text, and what the session manager's reader makes of them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "capture_log.hpp"
#include "secret_store_home.hpp"
#include "session/install_file.hpp"
#include "session/session_manager.hpp"

namespace vorn::desktop::session {
namespace {

using native_transport::NativeInstallFile;

constexpr std::string_view kInstall = "16fd2706-8baf-433b-82eb-8c7fada847da";
constexpr std::string_view kEpoch = "886313e1-3b8a-4372-9b90-0c9aee199e5d";

// Compact text with v first and no blanks, the form the writer gives when there is no epoch. The
// damaged rows below append to it or store it without a header, so its JSON stays good and the
// fault lies elsewhere.
std::string install_only() { return R"({"v":1,"install_id":")" + std::string(kInstall) + R"("})"; }

// The log capture is declared after the home, so it starts once the home is made and ends before
// the home is destroyed.
class InstallFiles : public ::testing::Test {
 protected:
  [[nodiscard]] InstallFileRead read() const { return read_install_file(home_.folder(), home_.protector()); }

  vorn::test::SecretStoreHome home_;
  CapturedLog log_;
};

TEST_F(InstallFiles, reads_the_accepted_forms_and_calls_every_other_damaged) {
  const std::string id(kInstall);
  const std::string epoch(kEpoch);
  const std::string with_epoch = R"({"v":1,"install_id":")" + id + R"(","authority_epoch":")" + epoch + R"("})";
  // sealed and plain go through the home's store writers. raw puts the bytes in place as they are,
  // so a row can have a missing or odd store header.
  enum class Write { sealed, plain, raw };
  // Each damaged row is one step from an accepted one. The array form is positional, v then id
  // then epoch: two or three items pass, while one or four do not. An epoch left out and an epoch
  // of null both count as none, but an epoch that is no UUID makes the whole file damaged.
  const struct {
    std::string name;
    Write write;
    std::string content;
    bool damaged;
    std::string_view epoch;  // "" for none
  } cases[] = {
      {"v and the install id", Write::sealed, install_only(), false, ""},
      {"with an epoch", Write::sealed, with_epoch, false, kEpoch},
      {"the epoch null", Write::sealed, R"({"install_id":")" + id + R"(","authority_epoch":null,"v":1})", false, ""},
      {"the array of three with null", Write::sealed, "[1,\"" + id + "\",null]", false, ""},
      {"the array of two", Write::sealed, " [1,\"" + id + "\"] ", false, ""},
      {"the array of three", Write::sealed, "[1,\"" + id + "\",\"" + epoch + "\"]", false, kEpoch},
      {"a mode-0 file", Write::plain, with_epoch, false, kEpoch},
      {"v 2", Write::sealed, R"({"v":2,"install_id":")" + id + R"("})", true, ""},
      {"v -1", Write::sealed, R"({"v":-1,"install_id":")" + id + R"("})", true, ""},
      {"an upper-case install id", Write::sealed, R"({"v":1,"install_id":"16FD2706-8BAF-433B-82EB-8C7FADA847DA"})",
       true, ""},
      {"an epoch that is no UUID", Write::sealed, R"({"v":1,"install_id":")" + id + R"(","authority_epoch":"e"})",
       true, ""},
      {"an extra key x", Write::sealed, R"({"v":1,"install_id":")" + id + R"(","x":1})", true, ""},
      {"install_id twice", Write::sealed, R"({"v":1,"install_id":")" + id + R"(","install_id":")" + id + R"("})",
       true, ""},
      {"no install_id", Write::sealed, R"({"v":1})", true, ""},
      {"the array of one", Write::sealed, "[1]", true, ""},
      {"the array of four", Write::sealed, "[1,\"" + id + "\",null,null]", true, ""},
      {"text after the value", Write::sealed, install_only() + "x", true, ""},
      {"not JSON", Write::sealed, "install", true, ""},
      {"not a store file", Write::raw, install_only(), true, ""},
      {"an unknown protection mode", Write::raw, "VORNSEC1\x02" + install_only(), true, ""},
  };
  for (const auto& c : cases) {
    switch (c.write) {
      case Write::sealed: ASSERT_TRUE(home_.write_sealed(kInstallFileName, c.content)) << c.name; break;
      case Write::plain: home_.write_plain(kInstallFileName, c.content); break;
      case Write::raw: write_text(home_.folder() / kInstallFileName, c.content); break;
    }
    // The qualifier is needed because the local variable hides the method of the same name in its
    // own initializer.
    const InstallFileRead read = this->read();
    if (c.damaged) {
      EXPECT_FALSE(read) << c.name;
      continue;
    }
    // Two levels: the outer result says the file could be read, the inner optional says it was
    // there. Both must hold before the record is looked at.
    ASSERT_TRUE(read && *read) << c.name;
    EXPECT_EQ((*read)->v, 1U) << c.name;
    EXPECT_EQ((*read)->install_id.view(), kInstall) << c.name;
    // No epoch comes back as empty text, so the same comparison serves rows with and without one.
    EXPECT_EQ((*read)->authority_epoch.view(), c.epoch) << c.name;
  }
  // A missing file is a third outcome, apart from damaged: the read succeeds and holds no record.
  std::filesystem::remove(home_.folder() / kInstallFileName);
  const InstallFileRead absent = read();
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  // Covers the whole table, so the damaged rows too must be reported through the result alone and
  // not in the log.
  EXPECT_THAT(log_.lines(), ::testing::IsEmpty());
}

TEST_F(InstallFiles, writes_the_compact_record_with_the_epoch_only_when_there_is_one) {
  // The empty third field stands for no epoch, and the writer must then leave the key out instead
  // of writing null or an empty string, which the exact text checks.
  NativeInstallFile file{1, SecretText(kInstall), SecretText()};
  EXPECT_EQ(serialize_install_file(file).view(), R"({"v":1,"install_id":"16fd2706-8baf-433b-82eb-8c7fada847da"})");
  file.authority_epoch = SecretText(kEpoch);
  const SecretBytes text = serialize_install_file(file);
  EXPECT_EQ(text.view(), R"({"v":1,"install_id":"16fd2706-8baf-433b-82eb-8c7fada847da",)"
                         R"("authority_epoch":"886313e1-3b8a-4372-9b90-0c9aee199e5d"})");
  // Sends the writer's own text through the sealed store and the reader, so the two sides are held
  // to one format.
  ASSERT_TRUE(home_.write_sealed(kInstallFileName, text.view()));
  const InstallFileRead read = this->read();
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->authority_epoch.view(), kEpoch);
}

TEST_F(InstallFiles, the_session_manager_reads_it_with_a_fixed_text_for_a_damaged_file) {
  SessionManager::Parts parts;
  parts.home = home_.folder();
  parts.secret_store = home_.store();
  SessionManager manager(std::move(parts));
  // The calls below go through the transport's interface type, which is how its code sees the
  // manager.
  native_transport::SessionManager& transport = manager;

  const auto absent = transport.read_install_file(home_.folder());
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  home_.write_plain(kInstallFileName, install_only());
  const auto read = transport.read_install_file(home_.folder());
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->install_id.view(), kInstall);
  // The store header and the JSON are good here and the version alone is wrong, yet the error is
  // the same fixed text, with no detail of the content.
  home_.write_plain(kInstallFileName, R"({"v":2,"install_id":")" + std::string(kInstall) + R"("})");
  const auto damaged = transport.read_install_file(home_.folder());
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(), "auth-install.bin is damaged");
  EXPECT_THAT(log_.lines(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace vorn::desktop::session
