// The daemon's identity files in a real data home: the privacy check before each
// read and its warnings, the size bounds, each result kind with its text, the key
// comparison of a key-exchange conflict and the candidate device ids.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "capture_log.hpp"
#include "device/daemon_files.hpp"
#include "device/daemon_secret_check.hpp"
#include "device/device_id.hpp"
#include "device/device_keys_file.hpp"
#include "device/hardware_fingerprint.hpp"
#include "file_facts.hpp"
#include "hardware_fixture.hpp"
#include "key_fixture.hpp"
#include "identity_fixture.hpp"

namespace vorn::desktop::device {
namespace {

namespace fs = std::filesystem;
using PinKind = PinRead::Kind;
using KeysKind = DaemonKeysRead::Kind;

// The shared ending of the refusal texts below, kept in one place because the pin reader's message
// is compared whole, so a changed word in the advice fails the test until this copy follows.
constexpr std::string_view kAdvice =
    ". Its permissions were changed outside Vorn: limit it to your account, SYSTEM and Administrators, then Vorn will "
    "try again automatically";

// A version 2 pin in which only the device id varies, so two pins from here are equal exactly when
// their ids are.
DevicePin pin_of(std::string device_id) {
  return {2, std::move(device_id), kHwHash, "0123456789abcdef0123456789abcdef", "2024-01-02T03:04:05Z", "uid:1000"};
}

// The write result is dereferenced without a check, so pass only a pin that can be serialised.
std::string pin_text(const DevicePin& pin) { return *write_device_pin(pin); }

using test::keys_of;
using test::keys_text;

// Trailing spaces are allowed after a JSON value, so the text reaches an exact byte count and
// still parses. The size must not be below the text's own length, since resize would then cut it.
std::string padded(std::string text, std::size_t size) {
  text.resize(size, ' ');
  return text;
}

// The daemon's home (owner-only, as mkdtemp makes it) with its owner-only "device"
// folder, which is also the app's store folder here.
class DaemonFiles : public test::IdentityFiles {
 protected:
  // The mode is set in a second step because the one given at creation depends on the umask, and
  // the privacy check would refuse a folder that others can enter.
  void SetUp() override {
    fs::create_directory(folder());
    ::chmod(folder().c_str(), 0700);
  }
  // The mode is set explicitly after writing so that the umask has no say in it. The default 0600
  // passes the privacy check; 0644 is what the refusal cases hand in.
  void write(const fs::path& file, const std::string& text, mode_t mode = 0600) const {
    write_text(file, text);
    ::chmod(file.c_str(), mode);
  }
  [[nodiscard]] fs::path pin_file() const { return folder() / "identity.json"; }
  [[nodiscard]] fs::path keys_file() const { return folder() / "keys.json"; }
};

TEST_F(DaemonFiles, reads_the_daemon_pin_within_its_bound) {
  // A missing file in an existing folder is absence, a kind of its own and not a failure.
  EXPECT_EQ(read_daemon_device_pin(folder()).kind, PinKind::absent);

  const DevicePin pin = pin_of("LKE6AHNCJW2NSN4WHRUYIJAOLI");
  // 16384 bytes is the largest size accepted. The first case below uses the same pin with one more
  // space and is refused, which fixes the bound from both sides.
  write(pin_file(), padded(pin_text(pin), 16384));
  const PinRead read = read_daemon_device_pin(folder());
  ASSERT_EQ(read.kind, PinKind::pin) << read.message;
  EXPECT_EQ(read.pin, pin);

  // The oversized text holds a valid pin, so nothing but its size can refuse it. Bytes that are
  // not text count as damaged here, whereas keys.json has a separate kind for them.
  const struct {
    std::string text;
    PinKind kind;
    std::string message;
  } cases[] = {
      {padded(pin_text(pin), 16385), PinKind::damaged, "the daemon's device id file is too large"},
      {"{}", PinKind::damaged, "the daemon's device id file is not a device pin"},
      {"\xff", PinKind::damaged, "the daemon's device id file is not a device pin"},
  };
  for (const auto& c : cases) {
    write(pin_file(), c.text);
    const PinRead failed = read_daemon_device_pin(folder());
    EXPECT_EQ(failed.kind, c.kind) << c.message;
    EXPECT_EQ(failed.message, c.message);
    EXPECT_FALSE(failed.pin);
  }
}

TEST_F(DaemonFiles, reads_the_daemon_keys_with_their_exact_text) {
  EXPECT_EQ(read_daemon_device_keys(folder()).kind, KeysKind::absent);

  const DeviceKeys keys = keys_of(1, 2);
  // 65536 bytes is the largest keys file accepted, with 65537 refused below.
  const std::string exact = padded(keys_text(keys), 65536);
  write(keys_file(), exact);
  const DaemonKeysRead read = read_daemon_device_keys(folder());
  ASSERT_EQ(read.kind, KeysKind::keys) << read.message;
  // The padding must come back too: the text is the file's own bytes, not the parsed keys written
  // out again.
  EXPECT_EQ(read.text.view(), exact);
  ASSERT_TRUE(read.keys);
  EXPECT_EQ(read.keys->sign_public(), keys.sign_public());

  // The public signing key of another pair is put beside the unchanged secret. The JSON shape
  // stays valid, so only the check of the public key against the secret can reject it.
  std::string foreign = keys_text(keys);
  const std::string sign_x = base64url_unpadded(keys.sign_public());
  foreign.replace(foreign.find(sign_x), sign_x.size(), base64url_unpadded(keys_of(3, 3).sign_public()));
  std::string invalid = keys_text(keys);
  // The byte 0xFF occurs nowhere in UTF-8, so one of them inside the date makes the whole file
  // invalid text.
  invalid.insert(invalid.find("2024"), "\xff");
  // The kind matters to the identity load: after a damaged keys.json it may generate new keys, but
  // an unreadable one stops it. That is why invalid text must not be reported as damaged.
  const struct {
    std::string text;
    KeysKind kind;
    std::string message;
  } cases[] = {
      {padded(keys_text(keys), 65537), KeysKind::damaged, "keys.json is too large"},
      {invalid, KeysKind::unreadable, "keys.json is not valid text, so the daemon could not keep an exact copy"},
      {"[]", KeysKind::damaged, "keys.json is not the expected JSON shape"},
      {foreign, KeysKind::damaged, "device keys file is inconsistent (public key mismatch)"},
  };
  for (const auto& c : cases) {
    write(keys_file(), c.text);
    const DaemonKeysRead failed = read_daemon_device_keys(folder());
    EXPECT_EQ(failed.kind, c.kind) << c.message;
    EXPECT_EQ(failed.message, c.message);
    EXPECT_FALSE(failed.keys);
    // A failed read hands out neither keys nor text, so a caller cannot go on with half a result.
    EXPECT_TRUE(failed.text.empty());
  }
}

// What is not a regular file is refused at the open, and a FIFO never blocks it.
TEST_F(DaemonFiles, opens_only_regular_files_and_never_takes_a_dangling_folder_for_absence) {
  fs::create_directory(keys_file());
  DaemonKeysRead read = read_daemon_device_keys(folder());
  EXPECT_EQ(read.kind, KeysKind::unreadable);
  EXPECT_EQ(read.message, "cannot open " + keys_file().string() + ": IsADirectory");
  fs::remove(keys_file());
  // Opening a FIFO for reading normally waits for a writer, and there is none here: a blocking
  // open would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo(keys_file().c_str(), 0600), 0);
  read = read_daemon_device_keys(folder());
  EXPECT_EQ(read.message, "cannot open " + keys_file().string() + ": InvalidInput");

  const fs::path dangling = home_.path() / "gone";
  // Opening a file below a dangling link gives the same "not found" as a file that is simply
  // missing. It must still be unreadable, because absence would let the caller go on as if the
  // daemon had no keys.
  fs::create_directory_symlink(home_.path() / "missing", dangling);
  read = read_daemon_device_keys(dangling);
  EXPECT_EQ(read.kind, KeysKind::unreadable);
  EXPECT_EQ(read.message, "cannot open " + (dangling / "keys.json").string() + ": NotFound");
}

TEST_F(DaemonFiles, refuses_a_daemon_file_that_is_not_private_unread) {
  CapturedLog log;
  // The content is a valid pin, so the group and world read bits of 0644 are the sole ground for
  // the refusal.
  write(pin_file(), pin_text(pin_of("LKE6AHNCJW2NSN4WHRUYIJAOLI")), 0644);
  PinRead read = read_daemon_device_pin(folder());
  EXPECT_EQ(read.kind, PinKind::refused);
  const std::string text =
      "identity.json is not private (runtime.home_unprotected, reason foreign_ace)" + std::string(kAdvice);
  EXPECT_EQ(read.message, text);
  EXPECT_FALSE(read.pin);
  // The whole log is compared, so both the lines and their order count: first the check names the
  // path, then the reader repeats its own message with the advice.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "WARN  vorn_desktop_lib::daemon_secret_check: " + pin_file().string() +
                                 " is not private (runtime.home_unprotected, reason foreign_ace); not reading it",
                             "WARN  vorn_desktop_lib::device: daemon pin not read: " + text,
                         }));

  // The old file has to go first, since a symlink cannot be created over an existing name. The
  // link's target is a valid pin with mode 0600, which leaves the link itself as the reason.
  fs::remove(pin_file());
  write(home_.path() / "elsewhere.json", pin_text(pin_of("LKE6AHNCJW2NSN4WHRUYIJAOLI")));
  fs::create_symlink(home_.path() / "elsewhere.json", pin_file());
  read = read_daemon_device_pin(folder());
  EXPECT_EQ(read.kind, PinKind::refused);
  EXPECT_EQ(read.message,
            "identity.json is not private (runtime.path_redirected, reason reparse_point)" + std::string(kAdvice));

  // Only the daemon's "device" folder holds its identity files.
  const fs::path other = home_.path() / "other";
  fs::create_directory(other);
  ::chmod(other.c_str(), 0700);
  // Folder and file modes are both private here, so only the folder's name differs from the
  // accepted case.
  write(other / "identity.json", pin_text(pin_of("LKE6AHNCJW2NSN4WHRUYIJAOLI")));
  read = read_daemon_device_pin(other);
  EXPECT_EQ(read.kind, PinKind::refused);
  EXPECT_EQ(read.message, "identity.json is not private (runtime.unknown, reason policy)" + std::string(kAdvice));

  // Neither path has a named folder above the file, so the check returns an error instead of a
  // verdict.
  EXPECT_EQ(check_daemon_secret_path("/identity.json"), fail(std::string("not a daemon secret path")));
  EXPECT_EQ(check_daemon_secret_path("identity.json"), fail(std::string("not a daemon secret path")));
  // A missing file in the right folder is no error to the check; reporting absence is left to the
  // reader.
  EXPECT_TRUE(check_daemon_secret_path(folder() / "missing.json"));
}

// The store and the daemon's folder are the same here, so keys.bin and keys.json lie side by side.
// Each step changes one condition of the match and leaves the others met.
TEST_F(DaemonFiles, a_conflict_needs_the_daemon_to_hold_the_apps_very_keys) {
  const DeviceKeys keys = keys_of(1, 2);
  ASSERT_TRUE(write_secret_store_file(store(), kDeviceKeysFileName, bytes_of(keys_text(keys)), protector()));
  EXPECT_FALSE(daemon_keys_for_conflict(folder(), folder(), protector())) << "no keys.json";

  write(keys_file(), keys_text(keys));
  EXPECT_TRUE(daemon_keys_for_conflict(folder(), folder(), protector()));
  // These keys share the signing pair with the app's and differ in the key-exchange pair only, so
  // comparing the signing keys alone would wrongly match.
  write(keys_file(), keys_text(keys_of(1, 9)));
  EXPECT_FALSE(daemon_keys_for_conflict(folder(), folder(), protector())) << "another kx secret";
  write(keys_file(), keys_text(keys_of(4, 2)));
  EXPECT_FALSE(daemon_keys_for_conflict(folder(), folder(), protector())) << "another signing key";
  write(keys_file(), keys_text(keys), 0644);
  EXPECT_FALSE(daemon_keys_for_conflict(folder(), folder(), protector())) << "not private";
  ::chmod(keys_file().c_str(), 0600);
  // The mode was put back to 0600 first, so the missing keys.bin is the one thing left that can
  // prevent a match.
  fs::remove(folder() / kDeviceKeysFileName);
  EXPECT_FALSE(daemon_keys_for_conflict(folder(), folder(), protector())) << "no keys.bin";
}

TEST_F(DaemonFiles, lists_each_candidate_device_id_once_in_order) {
  // Computed at run time because the candidates use the scope of the user running the test. The
  // machine id depends on no user and can be a constant.
  const std::string user_id = *user_device_id(kHwHash, os_user_scope(::geteuid()));
  const std::string machine_id = "6YRFR2Z3PBEX2OWSV74IQXNDDQ";
  const auto candidates = [&](const std::vector<std::string>& excluded) {
    return candidate_device_ids(folder(), folder(), kHwHash, excluded, protector());
  };
  EXPECT_EQ(candidates({}), (std::vector<std::string>{user_id, machine_id}));

  // With two distinct pins the full order shows: the app's pin, the daemon's pin, this user's id,
  // the machine id. Excluded ids drop out without moving the rest.
  ASSERT_TRUE(write_app_device_pin(store(), pin_of("AAAAAAAAAAAAAAAAAAAAAAAAAA"), protector()));
  write(pin_file(), pin_text(pin_of("BBBBBBBBBBBBBBBBBBBBBBBBBB")));
  EXPECT_EQ(candidates({}),
            (std::vector<std::string>{"AAAAAAAAAAAAAAAAAAAAAAAAAA", "BBBBBBBBBBBBBBBBBBBBBBBBBB", user_id, machine_id}));
  EXPECT_EQ(candidates({"BBBBBBBBBBBBBBBBBBBBBBBBBB", machine_id}),
            (std::vector<std::string>{"AAAAAAAAAAAAAAAAAAAAAAAAAA", user_id}));

  // Both pins now name the same id, which keeps its first place and is not listed again.
  write(pin_file(), pin_text(pin_of("AAAAAAAAAAAAAAAAAAAAAAAAAA")));
  EXPECT_EQ(candidates({}), (std::vector<std::string>{"AAAAAAAAAAAAAAAAAAAAAAAAAA", user_id, machine_id}));

  // Neither pin readable, and a hash that is not one: only this user's id is left.
  write(pin_file(), "{}");
  // This removes the app's own pin. A malformed hash yields no machine id, while the per-user id
  // is still derived from it.
  fs::remove(folder() / kDevicePinFileName);
  EXPECT_EQ(candidate_device_ids(folder(), folder(), "NOT-A-HASH", {}, protector()),
            (std::vector<std::string>{*user_device_id("NOT-A-HASH", os_user_scope(::geteuid()))}));
}

}  // namespace
}  // namespace vorn::desktop::device
