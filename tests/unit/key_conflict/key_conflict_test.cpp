// The device id changes of a key-exchange conflict over real identity files: the
// manager of the field list with the fixture hardware, identity.bin a machine-wide
// pin of the fixture machine's id, the identity loaded and the log captured.

#include "session/key_conflict.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture_log.hpp"
#include "device_identity/device_identity.hpp"
#include "device/device_keys_file.hpp"
#include "device/device_pin.hpp"
#include "device/hardware_fingerprint.hpp"
#include "device/hardware_ids.hpp"
#include "device_identity/identity_check.hpp"
#include "file_facts.hpp"
#include "hardware_fixture.hpp"
#include "identity_manager.hpp"
#include "store_ops.hpp"
#include "temp_folder.hpp"

namespace vorn::desktop::session {
namespace {

namespace fs = std::filesystem;
using device::DeviceIdentity;
using device::DevicePin;

// The id in the machine-wide pin that a ConflictHome starts from by default. It differs from
// own_id(), so a move to the user's own id shows up.
constexpr std::string_view kMachineId = "6YRFR2Z3PBEX2OWSV74IQXNDDQ";
// Neither the machine's id nor this user's, so pinning it must give a pin without a scope.
constexpr std::string_view kOtherId = "LKE6AHNCJW2NSN4WHRUYIJAOLI";
constexpr std::string_view kMachineGuid = "0123456789abcdef0123456789abcdef";

// The expected scope depends on who runs the tests: an effective user id of 1000 gives "uid:1000".
// Expected ids built on it are therefore computed, not written out.
std::string euid_scope() { return "uid:" + std::to_string(::geteuid()); }
// This user's per-user id of the fixture machine.
std::string own_id() { return *device::user_device_id(kHwHash, euid_scope()); }

// Version 1 with no scope marks the pin as machine-wide; the per-user pins in these tests have
// version 2 and a scope.
DevicePin machine_pin(std::string_view device_id) {
  return {1, std::string(device_id), kHwHash, std::string(kMachineGuid), "2024-01-02T03:04:05Z", std::nullopt};
}

// Exactly one matching line is wanted, so a message logged twice fails just as a missing one does.
bool logged(const CapturedLog& log, const std::string& line) { return std::ranges::count(log.lines(), line) == 1; }

// A home whose identity.bin holds `pin` and whose identity is loaded from it.
class ConflictHome {
 public:
  // The pin has to be on disk before the identity is loaded, because the load takes the device id
  // from it.
  explicit ConflictHome(const DevicePin& pin = machine_pin(kMachineId)) : home_(ops) {
    write_pin(pin);
    auto loaded = device::ensure_device_identity(manager());
    EXPECT_TRUE(loaded) << loaded.error().message;
    // Points at the identity held by the manager. It stays usable after a change of id, since a
    // new identity goes into a cell of its own.
    identity_ = &loaded->get();
  }

  [[nodiscard]] SessionManager& manager() { return home_.manager(); }
  [[nodiscard]] fs::path store() const { return home_.store(); }
  // The identity as loaded by the constructor, even after the manager has moved on to another one;
  // current_id() gives the present one.
  [[nodiscard]] const DeviceIdentity& loaded() const { return *identity_; }
  void write_pin(const DevicePin& pin) const {
    // A failed assertion leaves just this function, so the calling test runs on after recording
    // the failure.
    ASSERT_TRUE(device::write_app_device_pin(device::make_secret_store(store()), pin));
  }
  // Read from disk on each call, so it shows what was saved, while current_id() shows what the
  // manager uses. A failed save must leave the two in agreement.
  [[nodiscard]] std::optional<DevicePin> pin() const { return device::read_app_device_pin(store()).pin; }
  [[nodiscard]] std::string current_id() { return device::ensure_device_identity(manager())->get().device_id; }
  // Compared by address: a changed identity would sit in another cell, so the same address means
  // that none was published.
  [[nodiscard]] const device::IdentityCell* current_cell() { return &manager().identity().current(); }

  // Declared before home_ because the constructor hands it to home_, and members are built in
  // order of declaration. Tests keep access to it to make writes fail or to count them.
  std::shared_ptr<test::CountingOps> ops = std::make_shared<test::CountingOps>();

 private:
  desktop::test::IdentityManagerHome home_;
  const DeviceIdentity* identity_ = nullptr;
};

TEST(KeyConflict, another_user_s_key_moves_this_user_to_its_own_device_id_and_keeps_the_keys) {
  ConflictHome home;
  // The marker is put in place first; otherwise its absence at the end would prove nothing.
  ASSERT_TRUE(write_secret_store_file(device::make_secret_store(home.store()), device::kNeverRegisteredFileName,
                                      bytes_of("1")));
  const std::string keys_before = read_text(home.store() / "keys.bin");
  // Kept across the call to show that the switch does not alter an identity someone still refers
  // to.
  const DeviceIdentity& before = home.loaded();
  CapturedLog log;

  const auto registration = resolve_key_conflict(home.manager(), before);

  ASSERT_TRUE(registration);
  EXPECT_EQ(registration->device_id, own_id());
  // Only the id changes: the record offers the same signing key under the new id.
  EXPECT_EQ(registration->sign_pub, device::base64_padded(before.keys.sign_public()));
  // The time of pinning is taken from the saved pin because it depends on the run; the other five
  // fields are compared for real.
  const DevicePin expected{2, own_id(), kHwHash, std::string(kMachineGuid), home.pin()->pinned_at, euid_scope()};
  EXPECT_EQ(home.pin(), expected);
  EXPECT_TRUE(logged(log, "WARN  vorn_desktop_lib::session: the cloud holds another OS user's key for this "
                          "computer's device id; this OS user now has its own device id"));
  EXPECT_EQ(home.current_id(), own_id());
  EXPECT_EQ(before.device_id, kMachineId) << "an identity handed out before stays as it was";
  EXPECT_EQ(read_text(home.store() / "keys.bin"), keys_before);
  EXPECT_FALSE(fs::exists(home.store() / device::kNeverRegisteredFileName));
  // The new identity passes the identity checks over the files it was written to.
  EXPECT_TRUE(device::check_identity_for_session(home.manager()));
}

TEST(KeyConflict, another_user_s_key_changes_nothing_unless_identity_bin_holds_the_machine_wide_pin_in_use) {
  // A move needs a machine-wide pin on disk that matches the identity in use and an own id that
  // differs from it. Each case breaks one of these conditions.
  const struct {
    const char* name;
    DevicePin loaded_from;
    std::optional<DevicePin> then;  // identity.bin rewritten after the load
  } cases[] = {
      {"a per-user pin", machine_pin(kMachineId),
       DevicePin{2, std::string(kMachineId), kHwHash, std::string(kMachineGuid), "2024-01-02T03:04:05Z", euid_scope()}},
      {"a machine-wide pin that is already this user's id", machine_pin(own_id()), std::nullopt},
      {"a machine-wide pin of another id", machine_pin(kMachineId), machine_pin(kOtherId)},
  };
  for (const auto& c : cases) {
    ConflictHome home(c.loaded_from);
    // Rewriting the file does not touch the loaded identity. In the first case both still name
    // kMachineId and just version and scope differ; in the third the file names kOtherId while
    // kMachineId is in use.
    if (c.then) home.write_pin(*c.then);
    const std::string pin_bytes = read_text(home.store() / "identity.bin");
    const auto* cell = home.current_cell();
    // Counted after the arrangement, so the writes that set up the home and its pin are left out.
    const int writes = home.ops->writes;

    EXPECT_FALSE(resolve_key_conflict(home.manager(), home.loaded())) << c.name;
    EXPECT_EQ(read_text(home.store() / "identity.bin"), pin_bytes) << c.name;
    // The byte comparison would miss a rewrite with identical content; the write count catches it.
    EXPECT_EQ(home.ops->writes, writes) << c.name;
    EXPECT_EQ(home.current_cell(), cell) << c.name;
  }
}

TEST(KeyConflict, a_new_pin_that_cannot_be_saved_changes_nothing) {
  ConflictHome home;
  const std::string pin_bytes = read_text(home.store() / "identity.bin");
  const auto* cell = home.current_cell();
  // Set after the home is built, since building it has to write identity.bin.
  home.ops->fail_write = "the disk is full";
  CapturedLog log;

  EXPECT_FALSE(resolve_key_conflict(home.manager(), home.loaded()));
  EXPECT_TRUE(logged(log, "ERROR vorn_desktop_lib::session: cannot save the new device id (the disk is full); "
                          "nothing changed"));
  EXPECT_EQ(read_text(home.store() / "identity.bin"), pin_bytes);
  // The pin is saved before the identity is switched, so a failed save leaves the old cell current
  // and memory agrees with the disk.
  EXPECT_EQ(home.current_cell(), cell);
  EXPECT_EQ(home.current_id(), kMachineId);
}

TEST(KeyConflictWalk, a_candidate_is_pinned_with_this_user_s_scope_only_when_it_is_this_user_s_id) {
  {
    ConflictHome home;
    // The candidate equals the id computed for this user, so the pin gets version 2 and the user's
    // scope.
    const auto registration = resolve_key_conflict_walk(home.manager(), home.loaded(), own_id());
    ASSERT_TRUE(registration);
    EXPECT_EQ(registration->device_id, own_id());
    EXPECT_EQ(home.pin()->v, 2);
    EXPECT_EQ(home.pin()->scope, euid_scope());
    EXPECT_EQ(home.current_id(), own_id());
  }
  {
    ConflictHome home;
    CapturedLog log;
    // A foreign candidate is pinned machine-wide: version 1 and no scope, with hardware hash and
    // machine id as in the earlier pin.
    const auto registration = resolve_key_conflict_walk(home.manager(), home.loaded(), kOtherId);
    ASSERT_TRUE(registration);
    EXPECT_EQ(registration->device_id, kOtherId);
    const DevicePin expected{1, std::string(kOtherId), kHwHash, std::string(kMachineGuid), home.pin()->pinned_at,
                             std::nullopt};
    EXPECT_EQ(home.pin(), expected);
    EXPECT_TRUE(logged(log, "WARN  vorn_desktop_lib::session: the cloud holds this key under another device id; "
                            "trying LKE6AHNCJW2NSN4WHRUYIJAOLI"));
    EXPECT_EQ(home.current_id(), kOtherId);
  }
  {
    ConflictHome home;
    // With the earlier pin gone there is no machine id to carry over, yet the walk must still
    // succeed and pin the candidate.
    fs::remove(home.store() / "identity.bin");
    ASSERT_TRUE(resolve_key_conflict_walk(home.manager(), home.loaded(), kOtherId));
    EXPECT_EQ(home.pin()->machine_id, "");
  }
}

TEST(KeyConflictWalk, a_candidate_that_cannot_be_saved_changes_nothing) {
  ConflictHome home;
  // The walk is stopped at its save, so the candidate must not become the current identity.
  home.ops->fail_write = "the disk is full";
  CapturedLog log;
  EXPECT_FALSE(resolve_key_conflict_walk(home.manager(), home.loaded(), kOtherId));
  EXPECT_TRUE(logged(log, "ERROR vorn_desktop_lib::session: cannot save the device id (the disk is full); "
                          "nothing changed"));
  EXPECT_EQ(home.current_id(), kMachineId);
}

TEST(RestoreDeviceId, the_id_before_the_walk_comes_back_unless_the_walk_s_result_stays) {
  const struct {
    const char* name;
    // The ids in the order they were noted: the first is the one from before the walk and the one
    // to go back to.
    std::vector<std::string> remembered;
    // Goes into the walk state's own keep field, while the next member is the argument of
    // restore_device_id. Either one being true prevents the restore.
    bool flag;
    bool keep;
    bool restored;
  } cases[] = {
      {"remembered, neither kept", {std::string(kMachineId), std::string(kOtherId)}, false, false, true},
      {"kept by the caller", {std::string(kMachineId), std::string(kOtherId)}, false, true, false},
      {"kept by the walk", {std::string(kMachineId), std::string(kOtherId)}, true, false, false},
      {"nothing remembered", {}, false, false, false},
  };
  for (const auto& c : cases) {
    ConflictHome home;
    // Moves the home to kOtherId first, so that a restore and a kept result end in different ids.
    ASSERT_TRUE(resolve_key_conflict_walk(home.manager(), home.loaded(), kOtherId));
    const std::string after_walk = read_text(home.store() / "identity.bin");
    *home.manager().lock_kx_walk() = KxWalkState{c.remembered, c.flag};

    restore_device_id(home.manager(), c.keep);

    if (c.restored) {
      EXPECT_EQ(home.pin()->device_id, kMachineId) << c.name;
      // kMachineId is not this user's own id, so the restored pin is machine-wide again.
      EXPECT_EQ(home.pin()->v, 1) << c.name;
      EXPECT_EQ(home.current_id(), kMachineId) << c.name;
    } else {
      EXPECT_EQ(read_text(home.store() / "identity.bin"), after_walk) << c.name;
      EXPECT_EQ(home.current_id(), kOtherId) << c.name;
    }
    // The state is emptied whether or not the id was restored, so ids from one walk cannot leak
    // into the next.
    const auto walk = home.manager().lock_kx_walk();
    EXPECT_TRUE(walk->remembered.empty()) << c.name;
    EXPECT_FALSE(walk->keep) << c.name;
  }
}

TEST(RestoreDeviceId, a_restore_that_cannot_be_saved_leaves_the_id_the_walk_left) {
  ConflictHome home;
  ASSERT_TRUE(resolve_key_conflict_walk(home.manager(), home.loaded(), kOtherId));
  *home.manager().lock_kx_walk() = KxWalkState{{std::string(kMachineId), std::string(kOtherId)}, false};
  // Set after the walk, which has to save its candidate; only the restore is meant to fail.
  home.ops->fail_write = "the disk is full";
  CapturedLog log;

  restore_device_id(home.manager(), false);

  EXPECT_TRUE(logged(log, "ERROR vorn_desktop_lib::session: cannot restore the device id; it stays as the search "
                          "left it"));
  EXPECT_EQ(home.current_id(), kOtherId);
  // The remembered ids are dropped even though the restore failed, so a later call will not try it
  // again.
  EXPECT_TRUE(home.manager().lock_kx_walk()->remembered.empty());
}

TEST(KeptKeys, a_kept_copy_counts_in_either_folder_for_a_lower_case_fingerprint_only) {
  const TempFolder root;
  const fs::path store = root.path() / "store";
  const fs::path daemon = root.path() / "daemon";
  fs::create_directories(store);
  fs::create_directories(daemon);
  const std::string fp = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string upper = fp;
  // Only the letters a to f change; the upper-case form has the same 64 digits.
  std::ranges::transform(upper, upper.begin(), [](char ch) { return static_cast<char>(std::toupper(ch)); });

  EXPECT_FALSE(kept_keys_exist(store, daemon, fp));
  write_text(daemon / ("keys.prev-" + fp + ".json"), "{}");
  EXPECT_TRUE(kept_keys_exist(store, daemon, fp));
  // The daemon's copy goes before the store's copy is written, so each folder is shown to be
  // enough by itself. The daemon's copy ends in .json, the store's in .bin.
  fs::remove(daemon / ("keys.prev-" + fp + ".json"));
  write_text(store / ("keys.prev-" + fp + ".bin"), "x");
  EXPECT_TRUE(kept_keys_exist(store, daemon, fp));

  // Files with the upper-case name do exist in both folders, so the refusal comes from the
  // spelling of the fingerprint and not from a missing file.
  write_text(store / ("keys.prev-" + upper + ".bin"), "x");
  write_text(daemon / ("keys.prev-" + upper + ".json"), "{}");
  EXPECT_FALSE(kept_keys_exist(store, daemon, upper));
  // One digit short: 63 instead of 64.
  EXPECT_FALSE(kept_keys_exist(store, daemon, fp.substr(1)));
}

TEST(IdentityChainAppend, two_appenders_at_once_each_publish_one_cell_and_only_the_last_is_current) {
  ConflictHome home;
  device::IdentityChain& chain = home.manager().identity();
  // Builds an identity with the loaded one's text and hash but another id. The keys are duplicated
  // explicitly, so the loaded identity keeps its own.
  const auto copy_as = [&](std::string_view id) {
    return DeviceIdentity{home.loaded().text, home.loaded().hw_hash, std::string(id),
                          std::move(*device::duplicate_device_keys(home.loaded().keys))};
  };
  // Both identities are ready before the threads start, which leaves the append as the part that
  // runs at once.
  DeviceIdentity first = copy_as(kOtherId);
  DeviceIdentity second = copy_as(own_id());
  // One element per thread, so the results need no lock.
  bool stored[2] = {false, false};
  {
    // Both threads join at the end of this block, so the results and the chain are read after both
    // appends have finished.
    std::jthread a([&] { stored[0] = cache_device_identity(chain, std::move(first)).has_value(); });
    std::jthread b([&] { stored[1] = cache_device_identity(chain, std::move(second)).has_value(); });
  }
  EXPECT_TRUE(stored[0]);
  EXPECT_TRUE(stored[1]);

  std::vector<const device::IdentityCell*> cells;
  for (const device::IdentityCell* cell = &chain.first(); cell != nullptr; cell = cell->next.load()) {
    cells.push_back(cell);
  }
  // The loaded identity's cell plus one for each appender; a lost append would leave two.
  ASSERT_EQ(cells.size(), 3U);
  EXPECT_EQ(cells[0]->identity(), &home.loaded());
  for (std::size_t i = 0; i < cells.size(); ++i) EXPECT_EQ(cells[i]->current.load(), i == 2) << i;
  EXPECT_EQ(&chain.current(), cells[2]);
  std::vector<std::string> ids{cells[1]->identity()->device_id, cells[2]->identity()->device_id};
  // Either thread may append first, so the ids are compared in sorted order.
  std::ranges::sort(ids);
  std::vector<std::string> expected{std::string(kOtherId), own_id()};
  std::ranges::sort(expected);
  EXPECT_EQ(ids, expected);
}

TEST(IdentityChainAppend, a_current_cell_without_an_identity_hands_the_identity_back) {
  desktop::test::IdentityManagerHome home;
  // Supplies an identity to copy, because the first home has loaded none and its current cell is
  // empty.
  ConflictHome source;
  DeviceIdentity copy{source.loaded().text, source.loaded().hw_hash, std::string(kOtherId),
                      std::move(*device::duplicate_device_keys(source.loaded().keys))};
  // The argument is moved in, so a refusal returns it as the error; otherwise the caller would
  // lose the identity and its keys.
  const auto handed = cache_device_identity(home.manager().identity(), std::move(copy));
  ASSERT_FALSE(handed);
  EXPECT_EQ(handed.error().device_id, kOtherId);
  EXPECT_EQ(home.manager().identity().first().next.load(), nullptr);
}

}  // namespace
}  // namespace vorn::desktop::session
