// The settling of a key-exchange conflict over real identity files: identity.bin a
// machine-wide pin of the fixture machine, the app's pair in keys.bin, the daemon's
// keys.json in its own folder, the walk state of the manager and the log captured.

#include "signin/kx_conflict.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "device/hardware_fingerprint.hpp"
#include "reconcile_home.hpp"
#include "session_fixture.hpp"

namespace vorn::desktop::signin::test {
namespace {

std::string euid_scope() { return "uid:" + std::to_string(::geteuid()); }
// Derived from the hardware hash alone, so it is the same for each user of the machine, while the
// per-user id below also takes in the scope.
std::string machine_wide_id() { return *device::machine_device_id_from_hw_hash(kHwHash); }
// This process's user's per-user id of the fixture machine.
std::string own_id() { return *device::user_device_id(kHwHash, euid_scope()); }

// Another pair, neither the app's nor the daemon's.
device::DeviceKeys third_keys() { return keys_of_bytes(filled(3), filled(4)); }

// Each test starts from a version 1 pin without a scope, the app's own pair and an identity
// already loaded. The daemon has no keys.json until a test writes one.
class KxConflict : public ReconcileHome {
 protected:
  KxConflict() {
    write_app_pin(pin_of(machine_wide_id()));
    write_store_file(device::kDeviceKeysFileName, keys_text(app_keys()));
    // Loading comes after both writes, since loading from an empty store would create a fresh
    // install's files instead.
    load();
  }
  // The parameter is taken by value so that the text outlives the view passed on. An empty
  // optional stands for a conflict reported without a fingerprint.
  KxSettlement resolve(std::optional<std::string> fingerprint) {
    return resolve_kx_conflict_for_signin(*manager, fingerprint ? std::optional<std::string_view>(*fingerprint)
                                                                : std::nullopt);
  }
  // Returns a copy and lets go of the lock on return, so a test can go on to call code that takes
  // the same lock.
  [[nodiscard]] session::KxWalkState walk() {
    auto state = manager->lock_kx_walk();
    return *state;
  }
};

TEST_F(KxConflict, no_fingerprint_gives_this_os_user_its_own_device_id_and_keeps_the_walk_s_result) {
  EXPECT_EQ(resolve(std::nullopt), KxSettlement::other_os_user);
  const auto pin = app_pin();
  ASSERT_TRUE(pin);
  // The fixture's pin was version 1; gaining a scope makes it version 2.
  EXPECT_EQ(pin->v, 2);
  EXPECT_EQ(pin->device_id, own_id());
  EXPECT_EQ(pin->scope, euid_scope());
  // Asks the manager as well as the pin file, because the two must agree after a move.
  EXPECT_EQ(current_id(), own_id());
  const session::KxWalkState state = walk();
  EXPECT_TRUE(state.keep);
  // Only the id that was left is remembered here, whereas a walk step also records the id it moves
  // to.
  EXPECT_EQ(state.remembered, std::vector<std::string>{machine_wide_id()});
}

TEST_F(KxConflict, the_app_s_own_fingerprint_walks_to_the_next_untried_candidate_until_none_is_left) {
  const std::string own = fingerprint_of(app_keys());

  EXPECT_EQ(resolve(own), KxSettlement::walk);
  EXPECT_TRUE(logged("WARN  vorn_desktop_lib::session: the cloud holds this key under another device id; trying " +
                     own_id()));
  EXPECT_EQ(app_pin()->device_id, own_id());
  EXPECT_EQ(current_id(), own_id());
  EXPECT_EQ(walk().remembered, (std::vector<std::string>{machine_wide_id(), own_id()}));

  // Taken after the first step has rewritten the pin, so it shows that the second call writes
  // nothing.
  const auto before = files();
  // The machine-wide and the per-user id are both remembered by now, so no candidate is left to
  // try.
  EXPECT_EQ(resolve(own), KxSettlement::unsettled);
  EXPECT_EQ(files(), before);
  EXPECT_EQ(current_id(), own_id());
  const session::KxWalkState state = walk();
  EXPECT_EQ(state.remembered, (std::vector<std::string>{machine_wide_id(), own_id()}));
  EXPECT_FALSE(state.keep);
}

TEST_F(KxConflict, the_daemon_s_fingerprint_takes_over_the_daemon_s_pair_and_keeps_the_app_s) {
  write_daemon_file(device::kDaemonKeysFileName, keys_text(daemon_keys()));

  EXPECT_EQ(resolve(fingerprint_of(daemon_keys())), KxSettlement::daemon_key);
  EXPECT_TRUE(logged("WARN  vorn_desktop_lib::session: the cloud holds the daemon's device key for this computer; "
                     "keys.bin now holds the daemon's pair"));
  // The device id stays the machine-wide one: a takeover replaces the pair and leaves the id
  // alone.
  EXPECT_EQ(expect_daemon_pair_taken(), machine_wide_id());
  EXPECT_TRUE(device::check_identity_for_session(*manager));
  EXPECT_FALSE(walk().keep);
}

TEST_F(KxConflict, a_fingerprint_that_is_not_64_lower_case_hex_digits_changes_nothing_and_logs_nothing) {
  // With the daemon's keys in place, the well-formed fingerprint would lead to a takeover, so the
  // unsettled results below come from its form alone.
  write_daemon_file(device::kDaemonKeysFileName, keys_text(daemon_keys()));
  std::string upper = fingerprint_of(daemon_keys());
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A fingerprint of digits only would be unchanged by upper-casing, and the second case would
  // then test nothing.
  ASSERT_NE(upper, fingerprint_of(daemon_keys()));
  for (const std::string& fingerprint : {fingerprint_of(daemon_keys()).substr(0, 63), upper}) {
    const auto before = files();
    // A capture of its own for each round, so lines logged earlier cannot count.
    const CapturedLog here;
    EXPECT_EQ(resolve(fingerprint), KxSettlement::unsettled) << fingerprint;
    EXPECT_EQ(files(), before) << fingerprint;
    EXPECT_TRUE(here.lines().empty()) << fingerprint;
    EXPECT_EQ(current_id(), machine_wide_id());
  }
}

TEST_F(KxConflict, another_key_of_the_daemon_moves_to_a_per_user_id_unless_that_key_was_replaced_here_before) {
  write_daemon_file(device::kDaemonKeysFileName, keys_text(daemon_keys()));
  const std::string replaced = fingerprint_of(third_keys());
  // The backup's name carries the fingerprint of the replaced pair, and that name is what ties it
  // to the cloud's key.
  write_store_file("keys.prev-" + replaced + ".bin", keys_text(third_keys()));
  const auto before = files();

  EXPECT_EQ(resolve(replaced), KxSettlement::unsettled);
  EXPECT_TRUE(logged("ERROR vorn_desktop_lib::session: the cloud holds a key this computer replaced earlier (a "
                     "keys.prev-* backup exists); not moving to another device id"));
  EXPECT_EQ(files(), before);
  EXPECT_EQ(current_id(), machine_wide_id());

  // Removing the backup is the only change before the same call is repeated, so the backup alone
  // accounts for the different outcome.
  fs::remove(store_folder() / ("keys.prev-" + replaced + ".bin"));
  EXPECT_EQ(resolve(replaced), KxSettlement::other_os_user);
  EXPECT_EQ(app_pin()->device_id, own_id());
  // Moving to a per-user id keeps the app's pair; only the pin changes.
  EXPECT_TRUE(same_keys(*keys_bin(), app_keys()));
  EXPECT_TRUE(walk().keep);
}

TEST_F(KxConflict, daemon_keys_that_cannot_tell_leave_the_conflict_unsettled_with_their_reason) {
  // The third pair belongs to neither side, so the answer depends on the daemon's keys, which are
  // first absent and then unreadable.
  const std::string fingerprint = fingerprint_of(third_keys());
  {
    const auto before = files();
    EXPECT_EQ(resolve(fingerprint), KxSettlement::unsettled);
    EXPECT_TRUE(logged("ERROR vorn_desktop_lib::session: cannot tell whether the daemon holds the registered device "
                       "key (the daemon has no keys.json); nothing changed"));
    EXPECT_EQ(files(), before);
  }
  {
    write_daemon_file(device::kDaemonKeysFileName, "{");
    // The reason is taken from the reader itself, so the expected log lines follow its wording
    // instead of repeating it.
    const std::string text = device::read_daemon_device_keys(daemon_folder()).message;
    ASSERT_FALSE(text.empty());
    const auto before = files();
    const CapturedLog here;
    EXPECT_EQ(resolve(fingerprint), KxSettlement::unsettled);
    EXPECT_EQ(here.lines(), (std::vector<std::string>{
                                "WARN  vorn_desktop_lib::device: daemon device keys unusable for a key conflict (" +
                                    text + ")",
                                "ERROR vorn_desktop_lib::session: cannot tell whether the daemon holds the registered "
                                "device key (" +
                                    text + "); nothing changed"}));
    EXPECT_EQ(files(), before);
  }
}

TEST_F(KxConflict, a_pair_that_cannot_be_taken_over_changes_nothing_but_the_kept_copy) {
  write_daemon_file(device::kDaemonKeysFileName, keys_text(daemon_keys()));
  // Only keys.bin is compared, not the whole tree, because the kept copy of the app's pair is a
  // new file.
  const std::string keys_before = read_text(store_folder() / "keys.bin");
  // The manager's store shares these operations, so the refusal takes effect at once. It names
  // keys.bin alone and lets the write of the backup through.
  ops->refuse = [](const std::string& name) -> std::optional<std::string> {
    if (name == "keys.bin") return "the disk is full";
    return std::nullopt;
  };
  EXPECT_EQ(resolve(fingerprint_of(daemon_keys())), KxSettlement::unsettled);
  EXPECT_TRUE(logged("ERROR vorn_desktop_lib::session: cannot take over the daemon's device keys (the disk is full); "
                     "nothing changed"));
  EXPECT_EQ(read_text(store_folder() / "keys.bin"), keys_before);
  EXPECT_TRUE(store_file("keys.prev-" + fingerprint_of(app_keys()) + ".bin"));
  // The identity in memory must still hold the app's pair, or it would disagree with the unchanged
  // file.
  EXPECT_TRUE(same_keys(device::ensure_device_identity(*manager)->get().keys, app_keys()));
}

TEST(KxConflictSignedIn, a_signed_in_session_is_unsettled_without_reading_a_file_or_touching_the_walk) {
  desktop::test::IdentityManagerHome home;
  session::SessionManager& manager = home.manager();
  manager.lock_state()->session = desktop::test::native_session({std::string(kAppId), sign_pub_of(app_keys())});
  // A marker value: had the call cleared or extended the walk, the last check would show it. Each
  // lock is released at the end of its statement, before the call below.
  manager.lock_kx_walk()->remembered = {std::string(kDaemonId)};

  EXPECT_EQ(resolve_kx_conflict_for_signin(manager, std::nullopt), KxSettlement::unsettled);
  // A read of the identity would have loaded one, writing a fresh install's files.
  EXPECT_TRUE(fs::is_empty(home.store()));
  // An empty slot shows that no identity was loaded into memory either.
  EXPECT_EQ(manager.identity().current().slot(), nullptr);
  EXPECT_EQ(manager.lock_kx_walk()->remembered, std::vector<std::string>{std::string(kDaemonId)});
}

}  // namespace
}  // namespace vorn::desktop::signin::test
