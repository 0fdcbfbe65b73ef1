// The per-user data protection over a real key folder: blobs bound to the key, the
// machine id and the uid; keys used only when private, never rewritten, created once.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/user_data_protection.hpp"
#include "file_facts.hpp"
#include "temp_folder.hpp"

namespace fs = std::filesystem;
using vorn::platform::UserDataProtector;

namespace {

// Each test gets its own temporary home, where protectors share nothing but the key file on disk,
// so a blob sealed by one object and opened by another proves the key was stored and read back.
// The tests seal and open, then alter one input at a time, then plant unfit or absent keys, and
// finally race two processes for the first key.
class Protection : public ::testing::Test {
 protected:
  // A umask of 022 makes the 0700 and 0600 checks measure the modes the protector sets; under 077
  // a file created with 0666 would end as 0600 by itself. The umask is process-wide, hence the
  // restore.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }
  [[nodiscard]] UserDataProtector protector(const std::string& folder = "state/Vorn",
                                            const std::string& machine = "machine-a", std::uint32_t uid = 1000) const {
    return UserDataProtector(home_.path() / folder, machine, uid);
  }

  TempFolder home_;
  mode_t old_umask_ = 0;
};

TEST_F(Protection, SealsForTheKeyAndOpensWithASecondProtectorOverIt) {
  const auto blob = protector().protect(bytes_of("the text"));
  ASSERT_TRUE(blob) << blob.error();
  // One format byte, a 12-byte nonce, 8 bytes of ciphertext and a 16-byte tag make 37; the offsets
  // flipped in the next test rest on this layout.
  ASSERT_EQ(blob->size(), 1U + 12 + 8 + 16);
  EXPECT_EQ((*blob)[0], 0x01);
  EXPECT_EQ(std::string(blob->begin(), blob->end()).find("the text"), std::string::npos);
  const auto plain = protector().unprotect(*blob);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->view(), "the text");

  const fs::path key = home_.path() / "state/Vorn/user-data.key";
  EXPECT_EQ(mode_of(key.parent_path()), 0700U);
  EXPECT_EQ(mode_of(key), 0600U);
  EXPECT_EQ(fs::file_size(key), 32U);
  EXPECT_EQ(fs::directory_iterator(key.parent_path())->path(), key);  // no temporary left
  const auto empty = protector().protect({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(protector().unprotect(*empty)->size(), 0U);
}

TEST_F(Protection, ABlobOpensForNoOtherUserMachineKeyOrByte) {
  const auto blob = protector().protect(bytes_of("the text"));
  ASSERT_TRUE(blob);
  // Gives the other folder a key of its own, so that its case meets a wrong key and not a missing
  // one.
  ASSERT_TRUE(protector("other/Vorn").protect(bytes_of("its own key")));
  const auto flipped = [&](std::size_t at) {
    auto copy = *blob;
    copy[at] ^= 0x01;
    return copy;
  };
  // Offset 5 lies in the nonce (1 to 12), 13 is the first ciphertext byte and 36 the last tag
  // byte. The cut blob keeps 28 bytes, one less than the 29 that even an empty text takes.
  const struct {
    const char* what;
    UserDataProtector by;
    std::vector<unsigned char> blob;
  } cases[] = {
      {"another uid", protector("state/Vorn", "machine-a", 1001), *blob},
      {"another machine", protector("state/Vorn", "machine-b", 1000), *blob},
      {"another key file", protector("other/Vorn"), *blob},
      {"a nonce byte", protector(), flipped(5)},
      {"a ciphertext byte", protector(), flipped(13)},
      {"a tag byte", protector(), flipped(blob->size() - 1)},
      {"the format byte", protector(), flipped(0)},
      {"a cut blob", protector(), std::vector<unsigned char>(blob->begin(), blob->begin() + 28)},
  };
  for (const auto& c : cases) {
    const auto plain = c.by.unprotect(c.blob);
    ASSERT_FALSE(plain) << c.what;
    EXPECT_TRUE(plain.error().starts_with("CryptUnprotectData failed: ")) << c.what << ": " << plain.error();
  }
}

TEST_F(Protection, UsesOnlyAPrivateKeyAndNeverRewritesOne) {
  const auto good = protector("good/Vorn");
  ASSERT_TRUE(good.protect(bytes_of("x")));
  const std::string good_key = read_text(good.key_path());
  // The 0644 file holds the good key's own bytes, and the other file is one byte short of 32. The
  // link row leaves content and mode unused.
  const struct {
    const char* what;
    std::string content;
    unsigned mode;
    bool link;
  } cases[] = {
      {"mode 0644", good_key, 0644, false},
      {"31 bytes", good_key.substr(0, 31), 0600, false},
      {"a link to a good key", "", 0, true},
  };
  for (const auto& c : cases) {
    const auto p = protector(std::string("bad-") + c.what + "/Vorn");
    fs::create_directories(p.key_path().parent_path());
    if (c.link) {
      fs::create_symlink(good.key_path(), p.key_path());
    } else {
      write_text(p.key_path(), c.content);
      ::chmod(p.key_path().c_str(), c.mode);
    }
    const auto blob = p.protect(bytes_of("x"));
    ASSERT_FALSE(blob) << c.what;
    EXPECT_TRUE(blob.error().starts_with("CryptProtectData failed: ")) << c.what << ": " << blob.error();
    // A refused key must stay as it was found, because replacing it would leave blobs sealed under
    // it impossible to open.
    if (c.link) {
      EXPECT_EQ(fs::read_symlink(p.key_path()), good.key_path());
    } else {
      EXPECT_EQ(read_text(p.key_path()), c.content) << c.what;
      EXPECT_EQ(mode_of(p.key_path()), c.mode) << c.what;
    }
  }
  EXPECT_EQ(read_text(good.key_path()), good_key);
}

TEST_F(Protection, UnprotectNeverCreatesAKey) {
  // Sealing under a real key first gives a well-formed blob, so the refusal below comes from the
  // folder that has no key.
  const auto blob = protector("first/Vorn").protect(bytes_of("x"));
  ASSERT_TRUE(blob);
  const auto p = protector("none/Vorn");
  const auto plain = p.unprotect(*blob);
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().starts_with("CryptUnprotectData failed: ")) << plain.error();
  EXPECT_FALSE(fs::exists(p.key_path().parent_path()));
}

// Two processes that find no key and protect at once end with one key that opens
// both blobs.
TEST_F(Protection, ConcurrentFirstProtectsShareOneKey) {
  // A read on the pipe returns only when every write end is closed, in both children and the
  // parent, so neither child starts before both exist.
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(start[1]);
      char go;
      (void)::read(start[0], &go, 1);  // both wait until the pipe closes
      const std::string text = "child " + std::to_string(i);
      const auto blob = protector().protect(bytes_of(text));
      // The child reports by exit code, as a failed assertion in its memory would not reach the
      // parent, and leaves by _exit so that it does not run the parent's cleanup.
      if (!blob) ::_exit(2);
      write_text(home_.path() / ("blob-" + std::to_string(i)), std::string(blob->begin(), blob->end()));
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(start[0]);
  ::close(start[1]);
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  int keys = 0;
  for (const auto& entry : fs::directory_iterator(home_.path() / "state/Vorn")) {
    EXPECT_EQ(entry.path().filename(), "user-data.key");
    ++keys;
  }
  EXPECT_EQ(keys, 1);
  // Had one child sealed under a key that lost the race, its blob would not open here.
  for (int i = 0; i < 2; ++i) {
    const std::string blob = read_text(home_.path() / ("blob-" + std::to_string(i)));
    const auto plain = protector().unprotect(bytes_of(blob));
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->view(), "child " + std::to_string(i));
  }
}

}  // namespace
