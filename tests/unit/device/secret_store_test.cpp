// Secret-store files over real folders: the reader's outcomes for every kind of
// file, the writer's temporary, its failures at each step, and what lands on disk.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "device/secret_store.hpp"
#include "file_facts.hpp"
#include "temp_folder.hpp"

namespace fs = std::filesystem;
using namespace vorn::desktop::device;
using vorn::SecretBytes;
using vorn::platform::UserDataProtector;

namespace {

// Writes and reads secret-store files in temporary folders and checks the results, the error texts
// and the bytes on disk. A write seals the text, puts it in a new temporary file, moves that over
// the target and flushes the folder; RecordingOps stands in for the last three steps to log them
// or make one fail. Later tests watch buffers as they are released and run a probe program as
// another user or with other environment variables. names_in sorts its result because a directory
// is listed in no fixed order.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The system's operations, recording each call; a step set to fail runs for real
// first (a temporary really exists) and then reports its text.
class RecordingOps final : public PrivateFileOps {
 public:
  PrivateResult write_new(const fs::path& path, std::span<const unsigned char> bytes) override {
    calls.push_back("write_new " + path.filename().string());
    auto done = real_.write_new(path, bytes);
    // The real write has already run, so a failure reported here leaves a temporary on disk that
    // the writer must remove.
    return fail_write ? std::unexpected(*fail_write) : done;
  }
  PrivateResult replace(const fs::path& from, const fs::path& to) override {
    calls.push_back("replace " + from.filename().string() + " " + to.filename().string());
    // Returns before the move, so the temporary is still present and the target still holds its
    // old content when the writer sees the error.
    if (fail_replace) return std::unexpected(*fail_replace);
    return real_.replace(from, to);
  }
  PrivateResult sync_folder(const fs::path& folder) override {
    calls.push_back("sync_folder " + folder.string());
    // The flush comes after the move, so when it is reported as failed the new file is already in
    // place.
    auto done = real_.sync_folder(folder);
    return fail_sync ? std::unexpected(*fail_sync) : done;
  }

  // File steps are logged by file name alone, the flush by the whole folder path.
  std::vector<std::string> calls;
  std::optional<std::string> fail_write, fail_replace, fail_sync;

 private:
  SystemPrivateFileOps real_;
};

class SecretStoreFiles : public ::testing::Test {
 protected:
  // The 0755 expected of parent folders depends on the umask, so it is fixed at 022. It belongs to
  // the whole process and is put back afterwards.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }
  // Each call makes a new protector over the same key folder, so a file written with one and read
  // with another shows that the key on disk is enough.
  [[nodiscard]] UserDataProtector protector() const {
    return UserDataProtector(home_.path() / "state/Vorn", "machine-a", ::geteuid());
  }
  [[nodiscard]] fs::path store_folder() const { return home_.path() / "data/device"; }

  TempFolder home_;
  mode_t old_umask_ = 0;
};

TEST_F(SecretStoreFiles, ReadsEachKindOfFile) {
  fs::create_directories(store_folder());
  // The sealed bytes depend on the key in this test's folder, so they are made while the test
  // runs. They are a complete file, header included.
  const std::string sealed = [&] {
    const auto record = dpapi_protect(bytes_of("sealed text"), protector());
    return std::string(record->begin(), record->end());
  }();
  using Kind = SecretReadError::Kind;
  const struct {
    // A file is the eight characters "VORNSEC1", one scheme byte and the content: 0 is plain, 1 is
    // protected, others are unknown. Texts with a zero byte need an explicit length, or they would
    // end at it.
    std::string bytes;
    // When set, a plain file is refused even though it is well formed; a protected one passes
    // either way.
    bool demand;
    std::optional<std::string> plain;  // the plaintext, else the failure
    Kind kind;
    std::string message;
    bool prefix;
  } cases[] = {
      {std::string("VORNSEC1\0", 9), false, "", Kind::invalid, "", false},
      {std::string("VORNSEC1\0plain", 14), false, "plain", Kind::invalid, "", false},
      {sealed, true, "sealed text", Kind::invalid, "", false},
      {"VORNSEC1\x01", false, {}, Kind::invalid, "CryptUnprotectData failed: ", true},
      {"VORNSEC1", false, {}, Kind::invalid, "not an Vorn secret store file", false},
      {std::string("VORNSECX\0a", 10), false, {}, Kind::invalid, "not an Vorn secret store file", false},
      {std::string("VORNSEC1\0abc", 12), true, {}, Kind::invalid, "sync vault is not protected with Windows DPAPI", false},
      {"VORNSEC1\x02" "abc", false, {}, Kind::invalid, "unknown protection scheme 2", false},
  };
  for (const auto& c : cases) {
    write_text(store_folder() / "f.bin", c.bytes);
    const auto read = read_secret_store_file(store_folder(), "f.bin", c.demand, protector());
    // An empty plaintext is still a success: the optional then holds "", which is not the same as
    // holding nothing.
    if (c.plain) {
      ASSERT_TRUE(read && *read) << c.bytes;
      EXPECT_EQ((*read)->view(), *c.plain);
      continue;
    }
    ASSERT_FALSE(read) << c.bytes;
    EXPECT_EQ(read.error().kind, c.kind) << c.bytes;
    if (c.prefix) {
      EXPECT_TRUE(read.error().message.starts_with(c.message)) << read.error().message;
    } else {
      EXPECT_EQ(read.error().message, c.message);
    }
  }

  // A missing file is not an error: the read succeeds and its inner optional is empty.
  const auto absent = read_secret_store_file(store_folder(), "missing.bin", false, protector());
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  // Both names exist but are not regular files, so the kind is unreadable; invalid is for files
  // whose content was read and rejected.
  fs::create_directory(store_folder() / "folder.bin");
  ASSERT_EQ(::mkfifo((store_folder() / "fifo.bin").c_str(), 0600), 0);
  for (const char* name : {"folder.bin", "fifo.bin"}) {
    const auto read = read_secret_store_file(store_folder(), name, false, protector());  // a FIFO must not block
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(read.error().kind, Kind::unreadable);
    EXPECT_TRUE(read.error().message.starts_with("cannot read " + (store_folder() / name).string() + ": "))
        << read.error().message;
  }
}

TEST_F(SecretStoreFiles, RoundTripsProtectedThroughAPrivateFile) {
  std::string big(100 * 1024, '\0');
  // The pattern repeats every 23 letters, 'a' to 'w'. That does not divide a power-of-two block
  // size, so swapped or repeated blocks would show.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  const auto store = make_secret_store(store_folder());
  // The second round writes over the file of the first, so replacing an existing target is covered
  // as well.
  for (const std::string& plain : {std::string(), big}) {
    ASSERT_TRUE(write_secret_store_file(store, "session.bin", bytes_of(plain), protector()));
    const fs::path file = store_folder() / "session.bin";
    EXPECT_EQ(mode_of(file), 0600U);
    const std::string on_disk = read_text(file);
    EXPECT_TRUE(on_disk.starts_with("VORNSEC1\x01")) << on_disk.substr(0, 9);
    // An empty text is found at position 0 of any string, so this search would always fail for it.
    if (!plain.empty()) {
      EXPECT_EQ(on_disk.find(plain.substr(0, 64)), std::string::npos);
    }
    const auto read = read_secret_store_file(store_folder(), "session.bin", true, protector());
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->view(), plain);
    EXPECT_EQ(names_in(store_folder()), std::vector<std::string>{"session.bin"});
  }
  EXPECT_EQ(mode_of(store_folder()), 0700U);
  EXPECT_EQ(mode_of(store_folder().parent_path()), 0755U);
}

TEST_F(SecretStoreFiles, WritesThroughAUniqueTemporaryAndAMove) {
  auto ops = std::make_shared<RecordingOps>();
  const SecretStore store{store_folder(), ops};
  // The copy shares the operations object, so calls made through it land in the same log.
  const SecretStore copy = store;
  EXPECT_EQ(copy.ops, store.ops);
  ASSERT_TRUE(write_secret_store_file(copy, "session.bin", bytes_of("one"), protector()));
  ASSERT_EQ(ops->calls.size(), 3U);
  const std::string temporary = ops->calls[0].substr(std::string("write_new ").size());
  // The name has a leading dot, the target's name, the process id and 16 hex digits, so two
  // processes writing the same target do not share a temporary.
  const std::regex form("^\\.session\\.bin\\.tmp-" + std::to_string(::getpid()) + "-[0-9a-f]{16}$");
  EXPECT_TRUE(std::regex_match(temporary, form)) << temporary;
  EXPECT_EQ(ops->calls[1], "replace " + temporary + " session.bin");
  // The folder is flushed last because the move is a change to the folder; flushed earlier, the
  // new name could be lost in a crash.
  EXPECT_EQ(ops->calls[2], "sync_folder " + store_folder().string());
}

TEST_F(SecretStoreFiles, AFailedStepLeavesNoTemporaryAndTheOldFile) {
  const fs::path target = store_folder() / "session.bin";
  // A failed read becomes "?", so it shows up as a plain mismatch in the comparison.
  const auto read_back = [&] {
    const auto read = read_secret_store_file(store_folder(), "session.bin", true, protector());
    return read && *read ? std::string((*read)->view()) : std::string("?");
  };
  for (const char* step : {"write_new", "replace"}) {
    // New operations for each round keep the failure set in one round out of the next, whose first
    // write must succeed.
    auto ops = std::make_shared<RecordingOps>();
    ASSERT_TRUE(write_secret_store_file({store_folder(), ops}, "session.bin", bytes_of("old"), protector()));
    const std::string old_bytes = read_text(target);
    (std::string(step) == "write_new" ? ops->fail_write : ops->fail_replace) = std::string(step) + " refused";
    const auto written = write_secret_store_file({store_folder(), ops}, "session.bin", bytes_of("new"), protector());
    ASSERT_FALSE(written) << step;
    EXPECT_EQ(written.error(), std::string(step) + " refused");
    EXPECT_EQ(names_in(store_folder()), std::vector<std::string>{"session.bin"}) << step;
    EXPECT_EQ(read_text(target), old_bytes) << step;
  }
  // This failure comes after the move, so the writer reports an error although the new text is
  // already in place. A caller must not take an error to mean that the old file is still there.
  auto ops = std::make_shared<RecordingOps>();
  ops->fail_sync = "sync refused";
  const auto written = write_secret_store_file({store_folder(), ops}, "session.bin", bytes_of("new"), protector());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "sync refused");
  EXPECT_EQ(read_back(), "new");
}

TEST_F(SecretStoreFiles, AFailedProtectWritesNothing) {
  const UserDataProtector bad(home_.path() / "bad/Vorn", "machine-a", ::geteuid());
  fs::create_directories(bad.key_path().parent_path());
  // The protector does not accept a 31-byte key file, so sealing fails before there is anything to
  // write.
  write_text(bad.key_path(), std::string(31, 'k'));
  ::chmod(bad.key_path().c_str(), 0600);
  auto ops = std::make_shared<RecordingOps>();
  const auto written = write_secret_store_file({store_folder(), ops}, "session.bin", bytes_of("x"), bad);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("CryptProtectData failed: ")) << written.error();
  // An empty log shows that sealing comes before the first file operation, so a failure there
  // cannot leave a temporary.
  EXPECT_TRUE(ops->calls.empty());
  // Listing a missing folder would throw, so this also relies on the writer having made the store
  // folder before it sealed.
  EXPECT_TRUE(names_in(store_folder()).empty());
}

// The observer is a plain function pointer and cannot capture anything, so what it records is kept
// in a static.
std::vector<std::vector<unsigned char>>& released() {
  static std::vector<std::vector<unsigned char>> all;
  return all;
}

// Copies the whole capacity, not just the text's length, so remains beyond the end of the text
// count too. The copy is needed because the storage is about to go.
void record_release(const unsigned char* data, std::size_t capacity) { released().emplace_back(data, data + capacity); }

TEST_F(SecretStoreFiles, AReadPlaintextIsZerosAtRelease) {
  const std::string secret = "a plaintext that must not outlive its buffer";
  ASSERT_TRUE(write_secret_store_file(make_secret_store(store_folder()), "s.bin", bytes_of(secret), protector()));
  released().clear();
  // Installed after the write, so the list holds releases from the reading alone.
  vorn::set_release_observer(&record_release);
  {
    // The inner block ends the plaintext's life while the observer is still installed; otherwise
    // its release would go unrecorded.
    auto read = read_secret_store_file(store_folder(), "s.bin", true, protector());
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->view(), secret);
  }
  vorn::set_release_observer(nullptr);
  // With nothing recorded the loop below would pass without checking anything.
  ASSERT_FALSE(released().empty());
  for (const auto& storage : released()) {
    EXPECT_EQ(std::count(storage.begin(), storage.end(), 0), static_cast<long>(storage.size()));
  }
}

}  // namespace

namespace {

std::string run_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char chunk[512];
  while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) out += chunk;
  ::pclose(pipe);
  return out;
}

// lchown changes a link itself and not what it points to. The uid also serves as the group id. A
// failed assertion leaves this function, not the test that called it.
void chown_tree(const fs::path& root, uid_t uid) {
  ASSERT_EQ(::lchown(root.c_str(), uid, uid), 0);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
  }
}

// The same key copied to another user does not open the file: the uid is part of
// the protection, not only the key file's owner.
TEST_F(SecretStoreFiles, AnotherUserWithACopyOfTheKeyCannotOpenIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
  std::ifstream id_file("/etc/machine-id");
  std::string machine;
  std::getline(id_file, machine);
  ASSERT_FALSE(machine.empty());
  // The probe uses its own process's protector, so the key must be bound to this machine's real
  // id, not to "machine-a".
  const UserDataProtector ours(home_.path() / "ours/Vorn", machine, ::geteuid());
  const fs::path theirs = home_.path() / "theirs";
  ASSERT_TRUE(write_secret_store_file(make_secret_store(theirs / "device"), "session.bin", bytes_of("ours"), ours));
  fs::create_directories(theirs / "state/Vorn");
  fs::copy_file(ours.key_path(), theirs / "state/Vorn/user-data.key");
  // The other user now owns the store and the key, so file permissions cannot be the cause of the
  // refusal.
  chown_tree(theirs, 65534);
  ::chmod(home_.path().c_str(), 0755);
  // HOME is unset and XDG_STATE_HOME points at the copied key, so the probe cannot find another
  // one.
  const std::string as_nobody = "env -u HOME XDG_STATE_HOME=" + (theirs / "state").string() +
                                " setpriv --reuid=65534 --regid=65534 --clear-groups " VORN_SECRET_STORE_PROBE " " +
                                (theirs / "device").string() + " session.bin";
  const std::string line = run_output(as_nobody);
  EXPECT_TRUE(line.starts_with("invalid CryptUnprotectData failed: ")) << line;
  EXPECT_EQ(line.find("protection key"), std::string::npos) << line;  // the key itself was accepted

  // The control: the same probe as ourselves opens it with our key.
  const std::string as_us = "XDG_STATE_HOME=" + (home_.path() / "ours").string() + " " VORN_SECRET_STORE_PROBE " " +
                            (theirs / "device").string() + " session.bin";
  EXPECT_EQ(run_output(as_us), "plain ours\n");
}

// The process's own protector takes its key folder from XDG_STATE_HOME only when
// that is absolute, else from HOME, and without either has no key at all.
TEST_F(SecretStoreFiles, TheProcessProtectorFindsItsKeyFolder) {
  std::ifstream id_file("/etc/machine-id");
  std::string machine;
  std::getline(id_file, machine);
  ASSERT_FALSE(machine.empty());
  const fs::path home = home_.path() / "home";
  const UserDataProtector ours(home / ".local/state/Vorn", machine, ::geteuid());
  // The file is sealed once with this key, so "plain found" shows that the probe reached this very
  // folder.
  ASSERT_TRUE(write_secret_store_file(make_secret_store(store_folder()), "s.bin", bytes_of("found"), ours));
  const std::string probe = std::string(" " VORN_SECRET_STORE_PROBE " ") + store_folder().string() + " s.bin";
  const struct {
    // Arguments for env, where -u removes a variable. In the second case the relative path is
    // passed over and HOME leads to the key through .local/state/Vorn.
    std::string env;
    std::string line;
  } cases[] = {
      {"XDG_STATE_HOME=" + (home / ".local/state").string() + " HOME=/nonexistent", "plain found\n"},
      {"XDG_STATE_HOME=relative/state HOME=" + home.string(), "plain found\n"},
      {"-u XDG_STATE_HOME HOME=" + home.string(), "plain found\n"},
      {"-u XDG_STATE_HOME -u HOME", "invalid CryptUnprotectData failed: no home folder for the protection key\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(run_output("env " + c.env + probe), c.line) << c.env;
}

}  // namespace
