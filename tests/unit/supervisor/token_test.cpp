// The daemon token file, its owner-only check and the absence test behind "no
// token", and the held opening of a data home's folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "capture_log.hpp"
#include "daemon/token.hpp"
#include "device/path_absent.hpp"
#include "protection/daemon_secret.hpp"
#include "runtime_error/diagnostics.hpp"
#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::desktop::daemon::read_daemon_token;

// The read fault outlives a single call, so TearDown clears it; otherwise a test that sets one
// would make reads in later tests fail.
class TokenFile : public ::testing::Test {
 protected:
  // The mode is set by a separate chmod after the write, so the file ends with exactly these
  // permissions whatever the umask is.
  void write(const std::string& bytes, mode_t mode) const {
    write_text(token, bytes);
    ::chmod(token.c_str(), mode);
  }
  void TearDown() override { vorn::desktop::daemon::set_token_read_fault(0); }

  TempFolder home;
  // Built from home, so it must stay declared after it: members are initialised in order of
  // declaration.
  fs::path token = home.path() / "vornd.token";
};

TEST_F(TokenFile, is_trimmed_of_ascii_white_space_and_blank_counts_as_none) {
  const struct {
    const char* bytes;
    std::optional<std::string> token;
  } cases[] = {{" \t\r\n\f", std::nullopt}, {"", std::nullopt}, {"\n abc def \r\n", "abc def"}};
  // Trimming touches the ends alone: the last row loses its newlines and outer spaces but keeps
  // the space between abc and def.
  for (const auto& c : cases) {
    write(c.bytes, 0600);
    const auto read = read_daemon_token(home.path());
    // Blank content is a success that holds no token, not an error; the absent file further down
    // gives the same result.
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->has_value(), c.token.has_value()) << c.bytes;
    if (*read && c.token) {
      EXPECT_EQ((*read)->view(), *c.token);
    }
  }
  fs::remove(token);
  const auto absent = read_daemon_token(home.path());
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
}

TEST_F(TokenFile, a_widened_token_is_refused_unread_with_one_warning_per_attempt) {
  write("secret-token", 0644);
  // Had the file been opened and read, the error would speak of a failed read. Getting the
  // permission message instead proves that the check comes first.
  vorn::desktop::daemon::set_token_read_fault(EIO);  // a read would fail otherwise
  CapturedLog log;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto read = read_daemon_token(home.path());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(),
              "vornd.token is not private (foreign_ace, reason runtime.home_unprotected). Its permissions were changed "
              "outside Vorn: limit it to your account, SYSTEM and Administrators, then Vorn will try again "
              "automatically");
  }
  const std::string line = "WARN  vorn_desktop_lib::daemon_secret_check: " + token.string() +
                           " is not private (foreign_ace, reason runtime.home_unprotected); not reading it";
  // Two attempts give two identical lines, so the warning is not held back after the first.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{line, line}));
}

TEST_F(TokenFile, a_private_token_that_cannot_be_read_is_an_error_not_an_absence) {
  write("secret-token", 0600);
  // The file is 0600 and passes the privacy check, so the call gets as far as the read, where the
  // fault makes it fail. Callers must be able to tell this from having no token.
  vorn::desktop::daemon::set_token_read_fault(EACCES);
  const auto read = read_daemon_token(home.path());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "token file " + token.string() +
                              " could not be read (PermissionDenied); it exists or its folder cannot be reached");
}

TEST(PathIsAbsent, only_a_missing_entry_below_a_real_folder_is_absent) {
  TempFolder temp;
  const fs::path folder = temp.path() / "folder";
  fs::create_directory(folder);
  fs::create_directory_symlink(folder, temp.path() / "linked");
  // Opening this link gives ENOENT although the entry itself exists, so the error code alone
  // cannot prove absence.
  fs::create_symlink(temp.path() / "nowhere", temp.path() / "dangling");
  write_text(temp.path() / "file", "x");
  // Most rows pass this same error, so their results differ by what lies on disk; the EACCES row
  // keeps the first row's path and changes the error alone.
  const vorn::platform::OsError not_found{ENOENT};
  const struct {
    const char* what;
    fs::path path;
    vorn::platform::OsError error;
    bool absent;
  } cases[] = {
      {"missing in a folder", folder / "vornd.token", not_found, true},
      {"missing two levels down", folder / "a" / "b", not_found, true},
      {"another read error", folder / "vornd.token", {EACCES}, false},
      {"a dangling link", temp.path() / "dangling", not_found, false},
      {"below a linked folder", temp.path() / "linked" / "vornd.token", not_found, false},
      {"below a file", temp.path() / "file" / "x", not_found, false},
      {"present", temp.path() / "file", not_found, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vorn::desktop::device::path_is_absent(c.path, c.error), c.absent) << c.what;
  }
}

TEST(DaemonSecretFile, passes_a_private_or_absent_file_and_names_what_is_wrong_otherwise) {
  TempFolder home;
  const std::string file = (home.path() / "vornd.token").string();
  // An absent file is no finding, so a home without a token passes this check.
  EXPECT_EQ(vorn::protection::check_daemon_secret_file(home.path().string(), file), std::nullopt) << "absent";
  write_text(file, "t");
  ::chmod(file.c_str(), 0600);
  EXPECT_EQ(vorn::protection::check_daemon_secret_file(home.path().string(), file), std::nullopt) << "private";
  ::chmod(file.c_str(), 0644);
  EXPECT_EQ(vorn::protection::check_daemon_secret_file(home.path().string(), file),
            (vorn::protection::SecretFileFinding{"foreign_ace", "runtime.home_unprotected"}));
  fs::remove(file);
  // The link's target does not exist, yet the result is a redirect and not an absence: the entry
  // itself is judged, without following it.
  fs::create_symlink(home.path() / "elsewhere", file);
  EXPECT_EQ(vorn::protection::check_daemon_secret_file(home.path().string(), file),
            (vorn::protection::SecretFileFinding{"reparse_point", "runtime.path_redirected"}));
}

TEST(HomeChild, a_home_that_is_not_private_is_refused_before_a_missing_child) {
  TempFolder temp;
  const fs::path home = temp.path() / "home";
  fs::create_directory(home);
  ::chmod(home.c_str(), 0700);
  // The home is 0700 here, so the missing child is what the call reports.
  const auto missing = vorn::protection::open_home_child(home.string(), "local", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), vorn::platform::ErrorKind::NotFound);
  ::chmod(home.c_str(), 0755);
  // The child is still missing, so an answer other than NotFound shows that the home's mode is
  // judged before the child is looked up.
  const auto refused = vorn::protection::open_home_child(home.string(), "local", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(vorn::runtime::class_of(refused.error()), vorn::runtime::RuntimeCheckCode::HomeUnprotected)
      << vorn::runtime::format_diagnostics(refused.error());
  fs::create_directory(home / "local");
  ::chmod(home.c_str(), 0700);
  ::chmod((home / "local").c_str(), 0700);
  // The same call succeeds once both the home and the child are 0700, which rules out that the
  // refusals came from the arguments.
  EXPECT_TRUE(vorn::protection::open_home_child(home.string(), "local", false));
}

}  // namespace
