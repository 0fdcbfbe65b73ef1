// The device identity load over real folders: a store and a daemon folder of the
// test's own, the session manager of the field list with the fixture machine in its
// hardware reading, and the log captured.

#include "device_identity/device_identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture_log.hpp"
#include "device/daemon_files.hpp"
#include "device/device_keys_file.hpp"
#include "device/hardware_fingerprint.hpp"
#include "file_facts.hpp"
#include "hardware_fixture.hpp"
#include "identity_manager.hpp"
#include "key_fixture.hpp"
#include "scoped_env.hpp"
#include "secret_releases.hpp"
#include "session/session_manager.hpp"
#include "temp_folder.hpp"

namespace vorn::desktop::device {
namespace {

namespace fs = std::filesystem;

// The first id is what the fixture machine and uid:1000 compute to. The daemon's id is a different
// one, so an identity that carries it must have taken it from the daemon's pin.
constexpr std::string_view kUserId = "4IMNAHXMIOWBNKGPVMNQTSP2UM";
constexpr std::string_view kDaemonId = "LKE6AHNCJW2NSN4WHRUYIJAOLI";
constexpr std::string_view kMachineGuid = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kTooFewIds =
    "cannot identify this device: fewer than two hardware identifiers (machine id, disk serial, CPU model, board "
    "serial) could be read";

using vorn::desktop::test::fixture_hardware;

// The version follows from the scope, 2 with one and 1 without, so the two cannot contradict each
// other.
DevicePin pin_of(std::string_view device_id, std::optional<std::string> scope = "uid:1000") {
  return {static_cast<std::uint8_t>(scope ? 2 : 1), std::string(device_id), kHwHash, std::string(kMachineGuid),
          "2024-01-02T03:04:05Z", std::move(scope)};
}

// The daemon's file ends with a newline. The clean start compares that file byte for byte with
// this text, so the newline is part of the expectation.
std::string pin_text(const DevicePin& pin) { return *write_device_pin(pin) + "\n"; }

using test::keys_of;
using test::keys_text;

// Comparing the public halves is enough, since each follows from its secret. The creation time is
// left out and checked where it matters.
bool same_keys(const DeviceKeys& a, const DeviceKeys& b) {
  return a.sign_public() == b.sign_public() && a.kx_public() == b.kx_public();
}

void write_file(const fs::path& file, const std::string& bytes, mode_t mode = 0600) {
  write_text(file, bytes);
  ::chmod(file.c_str(), mode);
}

// Every file of the folders as name, mode and bytes: what a load must leave alone.
std::map<std::string, std::string> tree_of(const std::vector<fs::path>& folders) {
  // Path to mode and content, so an added, removed, altered or re-permissioned file makes two
  // snapshots differ. Times are not recorded.
  std::map<std::string, std::string> tree;
  for (const fs::path& folder : folders) {
    // An installation with a shared folder has no separate daemon folder, so a missing one is
    // skipped instead of letting the iterator throw.
    if (!fs::exists(folder)) continue;
    for (const auto& entry : fs::directory_iterator(folder)) {
      tree[entry.path().string()] = std::to_string(mode_of(entry.path())) + ":" + read_text(entry.path());
    }
  }
  return tree;
}

// Finds leftover temporaries, whose names continue after the prefix in a way the tests do not
// know.
bool any_name_starts(const fs::path& folder, std::string_view prefix) {
  if (!fs::exists(folder)) return false;
  return std::ranges::any_of(fs::directory_iterator(folder),
                             [&](const auto& entry) { return entry.path().filename().string().starts_with(prefix); });
}

// The system's file operations; `write_new` of a temporary whose name begins with
// `fail_prefix` is refused with `text`, after keeping the bytes it was given.
class FailingOps final : public PrivateFileOps {
 public:
  FailingOps(std::string fail_prefix, std::string text) : prefix_(std::move(fail_prefix)), text_(std::move(text)) {}
  PrivateResult write_new(const fs::path& path, std::span<const unsigned char> bytes) override {
    // Writes with other names go to the real system, so a load runs normally up to the one write
    // under test.
    if (!path.filename().string().starts_with(prefix_)) return real_.write_new(path, bytes);
    // The span belongs to the caller and may be gone after the call, so the bytes are copied. They
    // are what the file would have held, already sealed.
    refused.assign(bytes.begin(), bytes.end());
    return std::unexpected(text_);
  }
  PrivateResult replace(const fs::path& from, const fs::path& to) override { return real_.replace(from, to); }
  PrivateResult sync_folder(const fs::path& folder) override { return real_.sync_folder(folder); }

  // Stays empty until a write is refused, which lets a test prove that the failure really took
  // place.
  std::vector<unsigned char> refused;

 private:
  std::string prefix_;
  std::string text_;
  SystemPrivateFileOps real_;
};

// The protection key of this test process: every test runs as a process of its own,
// and one key serves all of its installations.
const fs::path& state_home() {
  // A static local lives until the process ends, so it outlasts each fixture that points the
  // environment at this folder. What one installation sealed can therefore be opened later in the
  // same test.
  static const TempFolder folder;
  return folder.path();
}

// One installation below `root`: the store at root/data/device and the daemon's
// folder there too, or at root/daemon/device; each folder 0700.
class Install {
 public:
  // Each level is created and then limited to its owner, from the root down, because the umask
  // would otherwise decide the modes. The helpers used in the loop read both members, which are
  // initialised before the body runs. With a shared folder the last entry repeats the store, which
  // changes nothing.
  explicit Install(fs::path root, bool own_daemon_folder = false) : root_(std::move(root)), own_(own_daemon_folder) {
    for (const fs::path& folder : {root_, root_ / "data", store(), root_ / "daemon", daemon()}) {
      fs::create_directories(folder);
      ::chmod(folder.c_str(), 0700);
    }
  }

  [[nodiscard]] fs::path store() const { return root_ / "data/device"; }
  [[nodiscard]] fs::path daemon() const { return own_ ? root_ / "daemon/device" : store(); }
  // Names the separate daemon folder directly instead of asking daemon(), which in the shared
  // layout would list the store a second time.
  [[nodiscard]] std::map<std::string, std::string> tree() const { return tree_of({store(), root_ / "daemon/device"}); }

  // A manager over this installation whose hardware reading holds `ids`.
  [[nodiscard]] std::unique_ptr<session::SessionManager> manager(
      const HardwareIds& ids = fixture_hardware(), std::shared_ptr<PrivateFileOps> ops = nullptr) const {
    session::SessionManager::Parts parts;
    parts.home = store();
    // Set only for the layout with two folders; the shared layout relies on the manager's default.
    if (own_) parts.daemon_device_folder = daemon();
    parts.secret_store = make_secret_store(store());
    // Replaced after the store was made, so the store keeps its other settings and only its file
    // operations change.
    if (ops) parts.secret_store.ops = std::move(ops);
    parts.app_version = "0.3.21";
    // The hardware reading is overwritten before the manager is handed out, so no result depends
    // on the machine that runs the test. The lock is a temporary and is released at the end of
    // that statement.
    auto made = std::make_unique<session::SessionManager>(std::move(parts));
    *made->lock_hardware() = ids;
    return made;
  }

  // Each call builds a new manager, as a new start of the app would, so two loads share nothing
  // but the files. The temporary manager lives until the load has returned.
  [[nodiscard]] Result<DeviceIdentity, IdentityLoadError> load(const HardwareIds& ids = fixture_hardware()) const {
    return load_device_identity(*manager(ids));
  }

  // A failed ASSERT leaves only this helper, not the test that called it, and it needs a function
  // returning void.
  void write_store_file(std::string_view name, std::string_view plaintext) const {
    ASSERT_TRUE(write_secret_store_file(make_secret_store(store()), name, bytes_of(plaintext)));
  }
  void write_app_pin(const DevicePin& pin) const { ASSERT_TRUE(write_app_device_pin(make_secret_store(store()), pin)); }
  void write_keys_bin(const DeviceKeys& keys) const { write_store_file("keys.bin", keys_text(keys)); }

  [[nodiscard]] PinRead app_pin() const { return read_app_device_pin(store()); }
  // Failure and absence both become nullopt, so use this only where the difference does not
  // matter.
  [[nodiscard]] std::optional<std::string> store_file(std::string_view name) const {
    auto read = read_secret_store_file(store(), name, false);
    if (!read || !*read) return std::nullopt;
    return std::string((*read)->view());
  }
  [[nodiscard]] DeviceKeysRead keys_bin() const { return read_device_keys(make_secret_store(store())); }

 private:
  fs::path root_;
  bool own_;
};

class IdentityLoad : public ::testing::Test {
 protected:
  [[nodiscard]] fs::path root(std::string_view name = "install") const { return home_.path() / name; }
  // Exactly once: a line logged twice fails as well as a missing one.
  [[nodiscard]] bool logged(const std::string& line) const { return std::ranges::count(log_.lines(), line) == 1; }
  [[nodiscard]] bool logged_starting(std::string_view start) const {
    return std::ranges::any_of(log_.lines(), [&](const std::string& line) { return line.starts_with(start); });
  }

  // Declared first so that the variable is set before the other members exist and restored after
  // they are gone.
  ScopedEnv state_{"XDG_STATE_HOME", state_home().c_str()};
  TempFolder home_;
  CapturedLog log_;
};

TEST_F(IdentityLoad, a_clean_start_pins_the_per_user_id_for_both_sides_and_generates_keys) {
  // Separate folders, so that the app's files and the daemon's can be told apart.
  const Install install(root(), true);
  const auto identity = install.load();
  ASSERT_TRUE(identity) << identity.error().message;
  EXPECT_EQ(identity->device_id, kUserId);
  EXPECT_EQ(identity->hw_hash, kHwHash);
  EXPECT_EQ(identity->text,
            "linux|0123456789abcdef0123456789abcdef|S3EVNX0K123456|Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz|");

  const PinRead pin = install.app_pin();
  ASSERT_EQ(pin.kind, PinRead::Kind::pin) << pin.message;
  EXPECT_EQ(pin.pin->v, 2);
  EXPECT_EQ(pin.pin->device_id, kUserId);
  EXPECT_EQ(pin.pin->scope, "uid:1000");
  EXPECT_EQ(pin.pin->machine_id, kMachineGuid);
  const fs::path daemon_pin = install.daemon() / "identity.json";
  // The daemon's copy must match the app's pin in each byte, the time of pinning included, so both
  // sides hold one and the same record.
  EXPECT_EQ(read_text(daemon_pin), pin_text(*pin.pin));
  EXPECT_EQ(mode_of(daemon_pin), 0600U);
  // The plain copy belongs in the daemon's folder alone when that is not the store.
  EXPECT_FALSE(fs::exists(install.store() / "identity.json"));
  EXPECT_FALSE(any_name_starts(install.daemon(), ".identity.json.new-"));

  const DeviceKeysRead keys = install.keys_bin();
  ASSERT_TRUE(keys && *keys) << (keys ? "absent" : keys.error());
  EXPECT_TRUE(same_keys(**keys, identity->keys));
  // Nothing existed before and no session is loaded, so the load also leaves the never-registered
  // marker.
  EXPECT_EQ(install.store_file("never-registered.bin"), "1");
  for (const char* name : {"identity.bin", "keys.bin", "never-registered.bin"}) {
    EXPECT_EQ(mode_of(install.store() / name), 0600U) << name;
  }

  const std::string store = install.store().string();
  const auto lines = log_.lines();
  const auto generated = std::ranges::find(lines, "INFO  vorn_desktop_lib::device: device keys generated in " + store);
  ASSERT_NE(generated, lines.end());
  const std::string id_line = "INFO  vorn_desktop_lib::device: device id " + std::string(kUserId);
  // The id must be logged directly after the generated keys: the search starts at that line and
  // has to end one further on.
  EXPECT_EQ(std::ranges::find(generated, lines.end(), id_line), generated + 1);
}

TEST_F(IdentityLoad, a_second_load_returns_the_same_identity_and_writes_nothing) {
  for (const bool own_daemon_folder : {false, true}) {
    const Install install(root(own_daemon_folder ? "own" : "shared"), own_daemon_folder);
    const auto first = install.load();
    ASSERT_TRUE(first) << first.error().message;
    // Taken after the first load, which does write; from here on nothing may change.
    const auto before = install.tree();

    const auto second = install.load();
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(second->device_id, first->device_id);
    EXPECT_EQ(second->hw_hash, first->hw_hash);
    EXPECT_TRUE(same_keys(second->keys, first->keys));
    // The same creation time shows that the keys were read back from the store and not made anew.
    EXPECT_EQ(second->keys.created_at(), first->keys.created_at());
    EXPECT_EQ(install.tree(), before);
  }
}

TEST_F(IdentityLoad, the_pin_the_daemon_linked_first_is_adopted_with_a_new_pinned_at) {
  const Install install(root(), true);
  const std::string theirs = pin_text(pin_of(kDaemonId));
  // The daemon's pin exists before the app's first load, so the app must give up its own computed
  // id for the one found.
  write_file(install.daemon() / "identity.json", theirs);

  const auto identity = install.load();
  ASSERT_TRUE(identity) << identity.error().message;
  EXPECT_EQ(identity->device_id, kDaemonId);
  EXPECT_EQ(identity->hw_hash, kHwHash);
  const PinRead pin = install.app_pin();
  ASSERT_EQ(pin.kind, PinRead::Kind::pin) << pin.message;
  DevicePin expected = pin_of(kDaemonId);
  // The adopted pin gets a time of its own. Once that is shown, the time is copied into the
  // expectation so that the remaining fields can be compared in one step.
  EXPECT_NE(pin.pin->pinned_at, expected.pinned_at);
  expected.pinned_at = pin.pin->pinned_at;
  EXPECT_EQ(pin.pin, expected);
  // Adoption changes the app's side only; the daemon's file keeps its bytes.
  EXPECT_EQ(read_text(install.daemon() / "identity.json"), theirs);
  EXPECT_FALSE(any_name_starts(install.daemon(), ".identity.json.new-"));
  const DeviceKeysRead keys = install.keys_bin();
  ASSERT_TRUE(keys && *keys);
  EXPECT_TRUE(same_keys(**keys, identity->keys));
  EXPECT_TRUE(logged("INFO  vorn_desktop_lib::device: adopting the device id the daemon pinned first"));
}

TEST_F(IdentityLoad, keys_without_an_app_pin_take_the_daemons_pin_without_touching_it) {
  const Install install(root());
  // Keys without an app pin mean an installation that already has part of an identity. The load
  // then takes the daemon's id instead of computing one, and keeps these keys.
  install.write_keys_bin(keys_of(1, 2));
  const std::string theirs = pin_text(pin_of(kDaemonId));
  write_file(install.daemon() / "identity.json", theirs);

  const auto identity = install.load();
  ASSERT_TRUE(identity) << identity.error().message;
  EXPECT_EQ(identity->device_id, kDaemonId);
  EXPECT_TRUE(same_keys(identity->keys, keys_of(1, 2)));
  const PinRead pin = install.app_pin();
  ASSERT_EQ(pin.kind, PinRead::Kind::pin) << pin.message;
  EXPECT_EQ(pin.pin->device_id, kDaemonId);
  EXPECT_EQ(pin.pin->hw_hash, kHwHash);
  EXPECT_EQ(read_text(install.daemon() / "identity.json"), theirs);
}

TEST_F(IdentityLoad, an_interrupted_adoption_is_finished_only_over_the_same_keys) {
  // The app's pin and the daemon's disagree in both cases. With key-exchange seed 2 on both sides
  // the keys are the same and the daemon's id is adopted. With 3 on the daemon's side they differ,
  // although the signing keys are equal, and the app keeps its own id.
  const struct {
    const char* name;
    unsigned char daemon_kx;
    std::string_view id;
  } cases[] = {{"same", 2, kDaemonId}, {"different", 3, kUserId}};
  for (const auto& c : cases) {
    const Install install(root(c.name));
    install.write_app_pin(pin_of(kUserId));
    install.write_store_file("never-registered.bin", "1");
    install.write_keys_bin(keys_of(1, 2));
    write_file(install.daemon() / "identity.json", pin_text(pin_of(kDaemonId)));
    write_file(install.daemon() / "keys.json", keys_text(keys_of(1, c.daemon_kx)));
    // A capture for this case alone, so that lines from the case before are not counted.
    CapturedLog log;

    const auto identity = install.load();
    ASSERT_TRUE(identity) << identity.error().message;
    EXPECT_EQ(identity->device_id, c.id) << c.name;
    EXPECT_EQ(install.app_pin().pin->device_id, c.id) << c.name;
    EXPECT_EQ(std::ranges::count(log.lines(),
                                 "WARN  vorn_desktop_lib::device: finishing an interrupted device id adoption"),
              c.id == kDaemonId ? 1 : 0)
        << c.name;
  }
}

TEST_F(IdentityLoad, failures_leave_every_file_as_it_was) {
  HardwareIds machine_id_only;
  machine_id_only.machine_guid = std::string(kMachineGuid);
  const std::string pin = pin_text(pin_of(kUserId));
  // `kind` is empty when the failure does not concern the pin, and an empty `logged` means that no
  // log line is checked. `whole` is false where the message goes on after the part given here.
  const struct {
    const char* name;
    std::function<void(const Install&)> files;
    HardwareIds ids;
    std::string message;
    bool whole;  // else the message's start
    std::optional<PinFailure> kind;
    std::string logged;  // the start of an Error line, when one is due
  } cases[] = {
      {"identity.bin not a pin",
       [](const Install& at) { write_file(at.store() / "identity.bin", std::string("VORNSEC1\0{}", 11)); },
       fixture_hardware(), "the saved device id cannot be used: it is damaged", true, PinFailure::damaged,
       "ERROR vorn_desktop_lib::device: the saved device id cannot be read (not a device pin)"},
      {"identity.bin not a pin, identity.json not private",
       [&](const Install& at) {
         // The length is passed because the text contains a zero byte, which would end a C string:
         // 8 bytes of mark, 1 byte for the protection scheme and 2 of content make 11. The content
         // is readable but is no pin.
         write_file(at.store() / "identity.bin", std::string("VORNSEC1\0{}", 11));
         // Both copies are unusable here. The error reports the refused daemon copy, while the log
         // still names the app's damaged one.
         write_file(at.daemon() / "identity.json", pin, 0644);
       },
       fixture_hardware(), "the saved device id cannot be used: the daemon's copy is not private", true,
       PinFailure::refused,
       "ERROR vorn_desktop_lib::device: the saved device id cannot be read (not a device pin)"},
      {"keys.bin beside an identity.json that is not private",
       [&](const Install& at) {
         // Without an app pin the load turns to the daemon's, and its refusal must end the load
         // instead of leading to a computed id.
         at.write_keys_bin(keys_of(1, 2));
         write_file(at.daemon() / "identity.json", pin, 0644);
       },
       fixture_hardware(), "the saved device id cannot be used: the daemon's copy is not private", true,
       PinFailure::refused,
       "ERROR vorn_desktop_lib::device: the daemon's device id cannot be trusted ("},
      {"keys.bin beside a damaged identity.json",
       [](const Install& at) {
         // The same path with a private but damaged file, which gives the other failure kind.
         at.write_keys_bin(keys_of(1, 2));
         write_file(at.daemon() / "identity.json", "{}");
       },
       fixture_hardware(), "the saved device id cannot be used: it is damaged", true, PinFailure::damaged,
       "ERROR vorn_desktop_lib::device: the daemon's device id is damaged (the daemon's device id file is not a device "
       "pin)"},
      {"keys.bin of protection scheme 2",
       [](const Install& at) {
         at.write_app_pin(pin_of(kUserId));
         // The ninth byte is the protection scheme, here 2: 8 + 1 + 6 = 15 bytes. An unknown
         // scheme is an error and not damage, so these keys must not be replaced by new ones.
         write_file(at.store() / "keys.bin", std::string("VORNSEC1\2sealed", 15));
       },
       fixture_hardware(), "unknown protection scheme 2", true, std::nullopt, ""},
      {"keys.json not text",
       [](const Install& at) {
         // The app's pin is good, so the load gets as far as the keys. The daemon may still hold
         // valid keys that could not be read, so none are generated.
         at.write_app_pin(pin_of(kUserId));
         write_file(at.daemon() / "keys.json", "\xff");
       },
       fixture_hardware(),
       "the daemon's device keys cannot be read (keys.json is not valid text, so the daemon could not keep an exact "
       "copy); not generating new keys",
       true, std::nullopt, ""},
      {"keys.json not private",
       [](const Install& at) {
         // Valid keys in a file that others can read are refused unread, and again no new ones are
         // made.
         at.write_app_pin(pin_of(kUserId));
         write_file(at.daemon() / "keys.json", keys_text(keys_of(1, 2)), 0644);
       },
       fixture_hardware(), "keys.json is not private (runtime.home_unprotected, reason foreign_ace)", false,
       std::nullopt, ""},
      {"one hardware identifier", [](const Install&) {}, machine_id_only, std::string(kTooFewIds), true, std::nullopt,
       ""},
  };
  for (const auto& c : cases) {
    // The case name is also the folder name, so names must differ from each other and contain no
    // slash.
    const Install install(root(c.name));
    c.files(install);
    // Taken after the case has laid out its files, so the comparison at the end covers the load
    // alone.
    const auto before = install.tree();
    CapturedLog log;

    const auto identity = install.load(c.ids);
    ASSERT_FALSE(identity) << c.name;
    if (c.whole) {
      EXPECT_EQ(identity.error().message, c.message) << c.name;
    } else {
      // Only the start is compared, because advice about the file's permissions follows it.
      EXPECT_TRUE(identity.error().message.starts_with(c.message)) << c.name << ": " << identity.error().message;
    }
    EXPECT_EQ(identity.error().pin_failure, c.kind) << c.name;
    if (!c.logged.empty()) {
      EXPECT_TRUE(std::ranges::any_of(log.lines(), [&](const std::string& l) { return l.starts_with(c.logged); }))
          << c.name;
    }
    // A failed load must neither repair, replace nor add anything, not even a file mode.
    EXPECT_EQ(install.tree(), before) << c.name;
  }
}

TEST_F(IdentityLoad, a_fitting_app_pin_needs_no_hardware_text) {
  const Install install(root());
  install.write_app_pin(pin_of(kUserId));
  // One identifier is too few to compute an id, and without a pin the same hardware fails the
  // load. The fitting pin supplies both id and hash, and only the text remains empty.
  HardwareIds machine_id_only;
  machine_id_only.machine_guid = std::string(kMachineGuid);

  const auto identity = install.load(machine_id_only);
  ASSERT_TRUE(identity) << identity.error().message;
  EXPECT_EQ(identity->text, "");
  EXPECT_EQ(identity->device_id, kUserId);
  EXPECT_EQ(identity->hw_hash, kHwHash);
}

TEST_F(IdentityLoad, an_inconsistent_keys_bin_is_backed_up_once_and_replaced) {
  const Install install(root());
  ASSERT_TRUE(install.load());
  std::string bad = keys_text(keys_of(1, 2));
  const std::string sign_x = base64url_unpadded(keys_of(1, 2).sign_public());
  // The public signing key of another pair takes the place of the right one, so the file opens and
  // parses but contradicts itself.
  bad.replace(bad.find(sign_x), sign_x.size(), base64url_unpadded(keys_of(7, 2).sign_public()));
  install.write_store_file("keys.bin", bad);
  // The sealed bytes are kept so that the same damaged file can be put back exactly. Sealing the
  // text again need not give the same bytes.
  const std::string bad_file = read_text(install.store() / "keys.bin");
  // The name carries the first 16 hex digits of the SHA-256 of the sealed file, not of its plain
  // text. The same damaged file therefore leads to the same backup name each time.
  const fs::path backup = install.store() / ("keys.damaged-" + sha256_hex(bytes_of(bad_file))->substr(0, 16) + ".bin");

  const auto replaced = install.load();
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_EQ(read_text(backup), bad_file);
  EXPECT_EQ(mode_of(backup), 0600U);
  const DeviceKeysRead keys = install.keys_bin();
  ASSERT_TRUE(keys && *keys);
  EXPECT_TRUE(same_keys(**keys, replaced->keys));
  EXPECT_TRUE(logged("WARN  vorn_desktop_lib::device: device keys file unusable (device keys file is inconsistent "
                     "(public key mismatch)); generated new device keys"));

  // The second round finds a backup that already has these bytes. It is accepted as it is, and the
  // load replaces the keys again.
  write_file(install.store() / "keys.bin", bad_file);
  const auto again = install.load();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(read_text(backup), bad_file);

  write_file(install.store() / "keys.bin", bad_file);
  // Now the backup's name is taken by other content. The load must fail before it replaces
  // keys.bin, because the damaged keys would otherwise be lost without a copy.
  write_file(backup, "another file");
  const auto blocked = install.load();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message, "a different file is in the way of the backup");
  // A failure about the keys carries no pin failure.
  EXPECT_FALSE(blocked.error().pin_failure);
  EXPECT_EQ(read_text(install.store() / "keys.bin"), bad_file);
  EXPECT_EQ(read_text(backup), "another file");
  EXPECT_FALSE(any_name_starts(install.store(), ".keys.damaged-"));
}

TEST_F(IdentityLoad, keys_json_is_taken_over_when_keys_bin_is_absent) {
  const struct {
    const char* name;
    std::string keys_json;
    bool taken_over;
    std::string line;
  } cases[] = {
      {"valid", keys_text(keys_of(1, 2)), true,
       "INFO  vorn_desktop_lib::device: device keys taken over from the daemon in "},
      {"not a record", "[]", false,
       "WARN  vorn_desktop_lib::device: daemon device keys not imported (keys.json is not the expected JSON shape); "
       "generating new device keys"},
  };
  for (const auto& c : cases) {
    const Install install(root(c.name));
    install.write_app_pin(pin_of(kUserId));
    // keys.bin is absent in both cases. Valid daemon keys are taken over; a file of the wrong
    // shape leads to new keys, unlike one that cannot be read, which ends the load.
    write_file(install.daemon() / "keys.json", c.keys_json);
    CapturedLog log;

    const auto identity = install.load();
    ASSERT_TRUE(identity) << c.name << ": " << identity.error().message;
    const DeviceKeysRead keys = install.keys_bin();
    ASSERT_TRUE(keys && *keys) << c.name;
    EXPECT_TRUE(same_keys(**keys, identity->keys)) << c.name;
    EXPECT_EQ(same_keys(identity->keys, keys_of(1, 2)), c.taken_over) << c.name;
    // The line for a takeover ends with the store's path, known only once the installation exists;
    // the other line is complete already.
    const std::string line = c.taken_over ? c.line + install.store().string() : c.line;
    EXPECT_EQ(std::ranges::count(log.lines(), line), 1) << c.name;
    // The daemon's file stays as it was, whether its keys were used or not.
    EXPECT_EQ(read_text(install.daemon() / "keys.json"), c.keys_json) << c.name;
  }
}

TEST_F(IdentityLoad, only_an_identity_made_from_nothing_without_a_session_is_marked_never_registered) {
  // `state` alters the manager before the load and `files` the folders. The marker is due only if
  // neither shows a trace of an earlier identity. A keys.json that is no record counts as one too,
  // even though new keys are generated.
  const struct {
    const char* name;
    std::function<void(const Install&)> files;
    std::function<void(session::SessionManager::State&)> state;
    bool marked;
  } cases[] = {
      {"from nothing", [](const Install&) {}, [](auto&) {}, true},
      {"a session loaded", [](const Install&) {}, [](auto& s) { s.session.emplace(); }, false},
      {"session.bin unreadable", [](const Install&) {}, [](auto& s) { s.session_unreadable = true; }, false},
      {"identity.bin existed", [](const Install& at) { at.write_app_pin(pin_of(kUserId)); }, [](auto&) {}, false},
      {"keys taken over",
       [](const Install& at) { write_file(at.daemon() / "keys.json", keys_text(keys_of(1, 2))); }, [](auto&) {},
       false},
      {"keys.json not a record", [](const Install& at) { write_file(at.daemon() / "keys.json", "[]"); },
       [](auto&) {}, false},
  };
  for (const auto& c : cases) {
    const Install install(root(c.name));
    c.files(install);
    // The manager is held by name here, because its state has to be set between its creation and
    // the load.
    const auto manager = install.manager();
    // The lock lasts only for this statement, so it is released before the load starts.
    c.state(*manager->lock_state());

    const auto identity = load_device_identity(*manager);
    ASSERT_TRUE(identity) << c.name << ": " << identity.error().message;
    EXPECT_EQ(install.store_file("never-registered.bin").has_value(), c.marked) << c.name;
  }
}

TEST_F(IdentityLoad, failed_writes_of_the_pin_and_the_marker_are_only_logged) {
  const struct {
    const char* file;
    std::string line;
  } cases[] = {
      {"identity.bin",
       "WARN  vorn_desktop_lib::device: cannot save the device id (the disk is full); it is recomputed next start"},
      {"never-registered.bin",
       "WARN  vorn_desktop_lib::device: cannot save the never-registered marker (the disk is full)"},
  };
  for (const auto& c : cases) {
    const Install install(root(c.file));
    // The start of the temporary's name, for example ".identity.bin.tmp-". The operations refuse
    // by this prefix, and the check at the end looks for leftovers by it.
    const std::string temporary = "." + std::string(c.file) + ".tmp-";
    const auto ops = std::make_shared<FailingOps>(temporary, "the disk is full");
    CapturedLog log;

    const auto identity = load_device_identity(*install.manager(fixture_hardware(), ops));
    // Neither file is essential to the running app, so the load still succeeds with the id it
    // computed.
    ASSERT_TRUE(identity) << c.file << ": " << identity.error().message;
    EXPECT_EQ(identity->device_id, kUserId) << c.file;
    // Without this the case could pass although no write had been refused.
    EXPECT_FALSE(ops->refused.empty()) << c.file;
    EXPECT_EQ(std::ranges::count(log.lines(), c.line), 1) << c.file;
    // Neither the final file nor a temporary may remain after the refused write.
    EXPECT_FALSE(fs::exists(install.store() / c.file)) << c.file;
    EXPECT_FALSE(any_name_starts(install.store(), temporary)) << c.file;
  }
}

TEST_F(IdentityLoad, a_failed_key_write_fails_the_load_and_wipes_the_new_secrets) {
  const Install install(root());
  const auto ops = std::make_shared<FailingOps>(".keys.bin.tmp-", "the disk is full");
  std::vector<std::string> released;
  // Declared outside the block so that the result outlives the watch. It starts as an error only
  // to have a value, and the load overwrites it.
  Result<DeviceIdentity, IdentityLoadError> identity = std::unexpected(IdentityLoadError{});
  {
    // The watch covers the load and ends with the block. The secrets decoded further down are
    // released after that, so they cannot be mistaken for the load's own.
    const vorn::test::ReleasedTexts watch;
    identity = load_device_identity(*install.manager(fixture_hardware(), ops));
    // The list of released texts is shared, so it is copied while its mutex is held.
    const std::scoped_lock lock(vorn::test::released_mutex());
    released = vorn::test::released_texts();
  }
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().message, "the disk is full");
  // Keys that could not be saved must not be used, so unlike the pin and the marker this write
  // fails the whole load.
  EXPECT_FALSE(fs::exists(install.store() / "keys.bin"));

  // The keys the refused write carried: each secret went through a wiping release.
  const auto protector = platform::UserDataProtector::current();
  ASSERT_TRUE(protector);
  // The sealed file starts with 9 bytes, the mark and the scheme; more than that must be there
  // before they are skipped below.
  ASSERT_GT(ops->refused.size(), 9U);
  const auto plain = protector->unprotect(std::span(ops->refused).subspan(9));
  ASSERT_TRUE(plain) << plain.error();
  const auto file = read_device_keys_file(plain->view());
  ASSERT_TRUE(file);
  // The file holds the secrets as encoded text, so each is decoded first: the search is for the
  // raw key bytes.
  for (const auto& [text, label] : {std::pair{file->sign.d.view(), "sign.d"}, std::pair{file->kx.d.view(), "kx.d"}}) {
    const auto secret = decode_key32(text, label);
    ASSERT_TRUE(secret);
    // At least once, since the load may have held and released more than one copy of a secret.
    EXPECT_GE(std::ranges::count(released, std::string(secret->view())), 1) << label;
  }
}

}  // namespace
}  // namespace vorn::desktop::device
