// The recovery code's canonical form, and the recovery file over real folders: the
// tolerated line ends, the write that never replaces anything, the refusals that
// leave the folder as it was, and the wiping of every buffer that held a code.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../cloud/release_log.hpp"
#include "error_of.hpp"
#include "home_test.hpp"
#include "recovery_file/recovery_file.hpp"

namespace fs = std::filesystem;
using namespace vorn::desktop::recovery_file;

namespace {

constexpr const char* kNotCanonical = "the selected file does not contain a canonical Vorn recovery code";
constexpr const char* kPathUnsafe = "the selected recovery file path is unsafe";

// 13 groups of 4 characters: 32 zero bytes, and 32 bytes 0xFF.
std::string grouped(const std::string& characters) {
  std::string code;
  for (std::size_t i = 0; i < characters.size(); ++i) {
    // The test for 0 keeps a hyphen from leading the code; 52 characters get 12 hyphens, 64
    // characters in all.
    if (i != 0 && i % 4 == 0) code.push_back('-');
    code.push_back(characters[i]);
  }
  return code;
}
const std::string kC0 = grouped(std::string(52, 'A'));
// 32 bytes are 256 bits, and 51 base32 characters of 5 bits carry 255 of them. The last character
// holds the one remaining 1 bit and four zero bits, 10000 or 16, which is `Q`.
const std::string kC1 = grouped(std::string(51, '7') + "Q");

struct Entry {
  std::string name;
  // The full st_mode, file type included, so a file replaced by a link or a folder shows up as a
  // difference.
  unsigned mode;
  std::string content;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// Every object below `folder` (links as links), with its mode and a file's bytes.
std::vector<Entry> tree_of(const fs::path& folder) {
  std::vector<Entry> entries;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    // Taken with lstat, so a link is described itself and a dangling one causes no failure; only
    // regular files have their bytes read.
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    const bool file = S_ISREG(st.st_mode);
    entries.push_back({e.path().lexically_relative(folder).string(), st.st_mode, file ? read_text(e.path()) : ""});
  }
  // Directory iteration has no defined order, so two snapshots can be compared only after sorting.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

class RecoveryFile : public HomeTest {
 protected:
  // A file owned by us, mode 0600, holding `content`.
  void private_file(const fs::path& path, const std::string& content) const {
    write_text(path, content);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  }

  // An error from opening or from reading is passed on unchanged, so tests can compare the exact
  // sentence.
  [[nodiscard]] FileResult<vorn::SecretText> read_at(const fs::path& path) const {
    auto file = open_recovery_file(path, false);
    if (!file) return std::unexpected(file.error());
    return read_recovery_file(file->get());
  }
};

TEST(RecoveryCode, AcceptsOnlyTheCanonicalForm) {
  EXPECT_TRUE(parse_recovery_code(kC0));
  EXPECT_TRUE(parse_recovery_code(kC1));
  // Takes the code by value, so kC0 and kC1 stay intact for the other rows.
  const auto with = [](std::string code, std::size_t at, char c) {
    code[at] = c;
    return code;
  };
  // Index 4 is the first hyphen. The swap keeps the length and the set of characters, so only the
  // hyphen's position is wrong.
  std::string moved = kC1;
  std::swap(moved[4], moved[5]);
  // `B` and `7` in last place set some of the four unused bits, which would give the same 32 bytes
  // a second spelling. 0, 1, 8 and 9 are not in the base32 alphabet. Index 9 is the second hyphen,
  // so that row keeps 64 characters but loses a separator.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"B last", with(kC0, 63, 'B')},
      {"7 last", with(kC1, 63, '7')},
      {"a lower-case letter", with(kC0, 10, 'a')},
      {"a 0", with(kC0, 0, '0')},
      {"a 1", with(kC0, 1, '1')},
      {"an 8", with(kC0, 2, '8')},
      {"a 9", with(kC0, 3, '9')},
      {"padding", with(kC0, 62, '=')},
      {"a hyphen moved", moved},
      {"a hyphen missing", with(kC0, 9, 'A')},
      {"63 characters", kC0.substr(1)},
      {"65 characters", kC0 + "A"},
      {"empty", ""},
  };
  for (const auto& [what, code] : refused) EXPECT_EQ(error_of(parse_recovery_code(code)), kNotCanonical) << what;
}

// Length alone cannot decide: a code with two LFs is 66 bytes, just like the accepted one with CR
// LF. A lone CR is not a line end here, and a byte order mark is not skipped.
TEST_F(RecoveryFile, ReadsTheCodeWithOneLineEndAtMost) {
  const std::vector<std::pair<std::string, bool>> contents = {
      {kC1, true},
      {kC1 + "\n", true},
      {kC1 + "\r\n", true},
      {kC1 + "\n\n", false},
      {"\xEF\xBB\xBF" + kC1, false},
      {kC1 + "\r\n\n", false},
      {"\n" + kC1, false},
      {kC1 + "\r", false},
  };
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const fs::path file = at("codes-" + std::to_string(i) + ".txt");
    private_file(file, contents[i].first);
    const auto code = read_at(file);
    if (contents[i].second) {
      ASSERT_TRUE(code) << i << ": " << code.error();
      EXPECT_EQ(code->view(), kC1) << i;
    } else {
      EXPECT_EQ(error_of(code), kNotCanonical) << i;
    }
  }
}

TEST_F(RecoveryFile, WritesOnceAndAnswersWhatTheFileHolds) {
  const fs::path file = at("codes.txt");
  const auto written = write_recovery_file(file, kC1);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->view(), kC1);
  const std::vector<Entry> after_first = {{"codes.txt", S_IFREG | 0600, kC1 + "\n"}};
  // The whole folder is compared, so a leftover temporary file would fail here; the link count
  // below does the same for a leftover second name.
  EXPECT_EQ(tree_of(home_.path()), after_first);
  EXPECT_EQ(fs::hard_link_count(file), 1U);

  // Writing a different code to an existing file succeeds but returns the code already stored, so
  // a caller must compare the answer with what it passed in. save_recovery_code makes that
  // comparison and turns a difference into an error.
  const auto again = write_recovery_file(file, kC0);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->view(), kC1);
  EXPECT_EQ(tree_of(home_.path()), after_first);

  EXPECT_TRUE(save_recovery_code(file, kC1));
  EXPECT_EQ(error_of(save_recovery_code(file, kC0)), "the selected recovery file contains a different recovery code");
  EXPECT_EQ(tree_of(home_.path()), after_first);

  const auto reread = reread_recovery_file(file);
  ASSERT_TRUE(reread) << reread.error();
  EXPECT_EQ(reread->view(), kC1);
}

// Setups run in order in one shared folder and their objects stay, so each case uses its own
// names.
TEST_F(RecoveryFile, RefusesUnsafeTargetsWritingNothing) {
  struct Case {
    std::string what;
    std::function<void()> setup;
    fs::path path;
    std::string error;
  };
  // Two rows use a link: one dangling, one to a private file with a valid code, so neither a
  // missing nor a good target makes a link acceptable. The 0644 file also holds a valid code,
  // which leaves its mode as the only reason.
  const std::vector<Case> cases = {
      {"a relative path", [] {}, "codes.txt", kPathUnsafe},
      {"the root", [] {}, "/", kPathUnsafe},
      {"a trailing slash", [] {}, at("real/"), kPathUnsafe},
      {"a parent linked to a folder", [&] { fs::create_directory_symlink(at("real"), at("linked")); },
       at("linked/codes.txt"), "the selected recovery file folder is unsafe"},
      {"a parent that is a file", [&] { private_file(at("plain"), "x"); }, at("plain/codes.txt"),
       "the selected recovery file folder is unsafe"},
      {"a missing parent", [] {}, at("missing/codes.txt"), "the selected recovery file folder is unavailable"},
      {"the target a link", [&] { fs::create_symlink(at("real/target.txt"), at("real/codes.txt")); },
       at("real/codes.txt"), "the selected recovery file is not a safe regular file"},
      {"the target a link to a private code file",
       [&] {
         private_file(at("real/good.txt"), kC1 + "\n");
         fs::create_symlink(at("real/good.txt"), at("real/alias.txt"));
       },
       at("real/alias.txt"), "the selected recovery file is not a safe regular file"},
      {"the target of mode 0644",
       [&] {
         write_text(at("real/open.txt"), kC1 + "\n");
         ::chmod(at("real/open.txt").c_str(), 0644);
       },
       at("real/open.txt"), "the selected recovery file has an unsafe Windows owner or ACL"},
      {"the target a folder", [&] { fs::create_directory(at("real/dir.txt")); }, at("real/dir.txt"),
       "the selected recovery file is not a safe regular file"},
  };
  fs::create_directory(at("real"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.setup();
    // Taken after the setup, so that only what the write itself does can make a difference.
    const auto before = tree_of(home_.path());
    EXPECT_EQ(error_of(write_recovery_file(c.path, kC0)), c.error);
    EXPECT_EQ(tree_of(home_.path()), before);
  }
  // Creating through the dangling link would have made this file.
  EXPECT_FALSE(fs::exists(at("real/target.txt")));
}

// A relative path is refused for its form, before the question whether the file exists.
TEST_F(RecoveryFile, RereadNeedsAnExistingFile) {
  EXPECT_EQ(error_of(reread_recovery_file(at("codes.txt"))), "the selected recovery file does not exist");
  EXPECT_EQ(error_of(open_recovery_file(at("codes.txt"), false)), "the selected recovery file does not exist");
  EXPECT_EQ(error_of(reread_recovery_file("codes.txt")), kPathUnsafe);
  EXPECT_EQ(error_of(open_recovery_file("codes.txt", false)), kPathUnsafe);
}

TEST_F(RecoveryFile, EveryBufferThatHeldACodeIsWipedAtRelease) {
  using vorn::desktop::cloud::test::ReleasedTexts;
  using vorn::desktop::cloud::test::ReleaseLog;
  // The bytes kC1 decodes to. kC0 would not do, since its 32 zero bytes look the same as a buffer
  // cleared to zero.
  const std::string all_ones(32, '\xFF');
  const ReleaseLog zeros;
  {
    const ReleasedTexts texts;
    ASSERT_TRUE(parse_recovery_code(kC1));
    EXPECT_TRUE(ReleasedTexts::wiped(all_ones)) << "the decoded bytes";
  }
  {
    const ReleasedTexts texts;
    ASSERT_TRUE(write_recovery_file(at("codes.txt"), kC1));
    // The file's text is the code plus LF, so the written buffer and the one it is read back into
    // hold the same 65 bytes.
    EXPECT_TRUE(ReleasedTexts::wiped(kC1 + "\n")) << "the written text and the read buffer";
  }
  private_file(at("long.txt"), std::string(1 << 20, 'A'));
  {
    const ReleasedTexts texts;
    EXPECT_EQ(error_of(read_at(at("long.txt"))), kNotCanonical);
    // Reading stops at 67 bytes, so that is all the buffer holds of the 1 MiB file. The refusal
    // path must wipe it just as success does.
    EXPECT_TRUE(ReleasedTexts::wiped(std::string(67, 'A'))) << "the read buffer of a file too long";
  }
  EXPECT_TRUE(ReleaseLog::wiped_at_least(67));
}

}  // namespace
