// The identity checks over real identity files: the files on disk against the
// loaded identity, the manager's flags with a loaded native session, the events
// principal against the identity, and the manager's reload form.

#include "device_identity/identity_check.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "capture_log.hpp"
#include "device/device_keys_file.hpp"
#include "device/device_pin.hpp"
#include "device/identity_cell.hpp"
#include "identity_manager.hpp"
#include "session_fixture.hpp"

namespace vorn::desktop::device {
namespace {

using session::SessionManager;
using test::IdentityManagerHome;

// Returns a reference to the identity inside the manager's cell, so tests can compare addresses
// with it. The home that owns the manager must outlive the reference.
const DeviceIdentity& loaded(SessionManager& manager) {
  auto identity = ensure_device_identity(manager);
  EXPECT_TRUE(identity) << identity.error().message;
  return identity->get();
}

// Reads the existing pin and changes only its id, so the file stays well formed and a conflict can
// come only from the differing id, not from damage.
void rewrite_pin_id(const std::filesystem::path& store, const std::string& device_id) {
  PinRead read = read_app_device_pin(store);
  ASSERT_EQ(read.kind, PinRead::Kind::pin);
  read.pin->device_id = device_id;
  ASSERT_TRUE(write_app_device_pin(make_secret_store(store), *read.pin));
}

// Keeps the creation time and the seed, and with the seed the signing key, so only the key
// exchange secret differs from the loaded keys.
DeviceKeys keys_with_kx(const DeviceKeys& keys, unsigned char fill) {
  std::array<unsigned char, 32> kx{};
  kx.fill(fill);
  return std::move(*DeviceKeys::from_raw(keys.created_at(),
                                         std::span<const unsigned char, 32>(keys.seed().data(), 32), kx));
}

// Goes through the same encoding and secret store as real key files, so the check meets a readable
// file with other keys in it.
void write_keys(const std::filesystem::path& store, const DeviceKeys& keys) {
  const auto file = device_keys_to_file(keys);
  ASSERT_TRUE(file);
  ASSERT_TRUE(write_secret_store_file(make_secret_store(store), kDeviceKeysFileName,
                                      write_device_keys_file(*file).bytes().bytes()));
}

// Collects the device fields for a session from the identity itself, so that a session built from
// them agrees with it.
test::SessionDevice session_device(const DeviceIdentity& identity) {
  return {identity.device_id, base64_padded(identity.keys.sign_public()), base64_padded(*identity.keys.kx_public()),
          identity.hw_hash};
}

// Meant for states in which both checks give the same error. The ASSERT lines stop before error()
// is read on a check that passed.
void expect_both(SessionManager& manager, IdentityCheckError error) {
  const auto signin = check_identity_for_signin(manager);
  ASSERT_FALSE(signin);
  EXPECT_EQ(signin.error(), error) << identity_check_error_name(signin.error());
  const auto session = check_identity_for_session(manager);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), error) << identity_check_error_name(session.error());
}

TEST(IdentityChecks, without_a_loaded_identity_both_checks_are_unavailable_and_load_nothing) {
  IdentityManagerHome home;
  CapturedLog log;
  expect_both(home.manager(), IdentityCheckError::Unavailable);
  EXPECT_EQ(home.manager().reload_device_identity_locked().error(), native_transport::NativeErrorCode::Unavailable);
  // The slot is still null after three calls, so neither the checks nor the reload start a load;
  // they work only with an identity that is already there.
  EXPECT_EQ(home.manager().identity().current().slot(), nullptr);
  EXPECT_TRUE(log.lines().empty());
}

TEST(IdentityChecks, with_no_session_the_files_of_the_loaded_identity_pass_both_checks) {
  IdentityManagerHome home;
  const DeviceIdentity& identity = loaded(home.manager());
  const auto signin = check_identity_for_signin(home.manager());
  ASSERT_TRUE(signin) << identity_check_error_name(signin.error());
  // With no session there is no account to compare the sign-in with, so the expected account stays
  // empty.
  EXPECT_FALSE(signin->expected_account_id);
  EXPECT_EQ(&signin->identity, &identity);
  // The keys in the result are those of the loaded identity, by address, so the result must not be
  // used after that identity is gone.
  EXPECT_EQ(&signin->keys, &identity.keys);
  EXPECT_EQ(signin->app_version, "0.3.21");
  EXPECT_EQ(signin->secret_store.folder, home.store());
  EXPECT_EQ(signin->secret_store.ops, home.manager().parts().secret_store.ops);
  const auto session = check_identity_for_session(home.manager());
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->expected_account_id);
  EXPECT_TRUE(home.manager().reload_device_identity_locked());
}

TEST(IdentityChecks, the_manager_s_load_answers_the_cell_s_identity_and_any_failure_as_unavailable) {
  IdentityManagerHome failing;
  *failing.manager().lock_hardware() = test::machine_id_only();
  // The cell's error has a detailed message about the hardware, but the manager's form reduces it
  // to a single code. The slot stays empty, so a later load remains possible.
  EXPECT_EQ(failing.manager().load_device_identity_locked().error(), native_transport::NativeErrorCode::Unavailable);
  EXPECT_EQ(failing.manager().identity().current().slot(), nullptr);

  IdentityManagerHome home;
  const auto identity = home.manager().load_device_identity_locked();
  ASSERT_TRUE(identity);
  EXPECT_EQ(&identity->get(), home.manager().identity().current().identity());
  EXPECT_EQ(identity->get().device_id, test::kFixtureDeviceId);
}

TEST(IdentityChecks, identity_files_changed_on_disk_are_a_key_conflict_while_the_loaded_identity_stays) {
  // The changes are, in order, another device id in the pin, another key exchange secret, a
  // missing key file and a missing pin file. A missing file counts as a conflict just as a
  // differing one does.
  const std::function<void(const std::filesystem::path&, const DeviceIdentity&)> changes[] = {
      [](const auto& store, const auto&) { rewrite_pin_id(store, "LKE6AHNCJW2NSN4WHRUYIJAOLI"); },
      [](const auto& store, const auto& identity) { write_keys(store, keys_with_kx(identity.keys, 0x42)); },
      [](const auto& store, const auto&) { std::filesystem::remove(store / "keys.bin"); },
      [](const auto& store, const auto&) { std::filesystem::remove(store / "identity.bin"); },
  };
  for (const auto& change : changes) {
    // A new home for each change, so that one altered file cannot account for the next conflict.
    IdentityManagerHome home;
    const DeviceIdentity& identity = loaded(home.manager());
    change(home.store(), identity);
    expect_both(home.manager(), IdentityCheckError::DeviceKeyConflict);
    EXPECT_EQ(home.manager().reload_device_identity_locked().error(),
              native_transport::NativeErrorCode::DeviceKeyConflict);
    // The conflict is only reported: the cell still answers with the same object, and the changed
    // files are not taken over.
    EXPECT_EQ(&ensure_device_identity(home.manager())->get(), &identity);
    EXPECT_EQ(identity.device_id, test::kFixtureDeviceId);
  }
}

using StateChange = std::function<void(SessionManager&)>;
// `name` goes into the failure trace, and `apply` puts a signed-in manager into the state under
// test.
struct FlagCase {
  std::string name;
  StateChange apply;
};

// Builds a setter from a member pointer, so the tables can name the flags directly. The state lock
// is a temporary and is released when the assignment ends, before the check runs.
StateChange state_flag(bool SessionManager::State::*flag) {
  return [flag](SessionManager& m) { m.lock_state().operator*().*flag = true; };
}
// Dereferences the session, so it can only be applied after sign_in has stored one.
StateChange session_mark(bool cloud::SessionFile::*mark) {
  return [mark](SessionManager& m) { (*m.lock_state()->session).*mark = true; };
}

class IdentityChecksWithSession : public ::testing::Test {
 protected:
  // A consistent native session of the loaded identity.
  const DeviceIdentity& sign_in(IdentityManagerHome& home) {
    // The identity is loaded first and the session is built from it. Tests then start from a state
    // that passes, and a failure comes from the one thing they change.
    const DeviceIdentity& identity = loaded(home.manager());
    home.manager().lock_state()->session = test::native_session(session_device(identity));
    return identity;
  }
};

TEST_F(IdentityChecksWithSession, the_sign_in_check_is_busy_while_the_manager_or_the_session_forbids_the_work) {
  using State = SessionManager::State;
  // Covers manager flags, marks in the session and the failed persistence. Not all of them stop
  // the session check: daemon_logout_owed and principal_pending give Busy here but pass there,
  // while signout_owed gives Busy here and Unavailable there.
  const FlagCase cases[] = {
      {"session_unreadable", state_flag(&State::session_unreadable)},
      {"signout_owed", state_flag(&State::signout_owed)},
      {"signout_requested", state_flag(&State::signout_requested)},
      {"fenced_at_start", state_flag(&State::fenced_at_start)},
      {"daemon_logout_owed", state_flag(&State::daemon_logout_owed)},
      {"principal_pending", session_mark(&cloud::SessionFile::principal_pending)},
      {"workspace_rebind_pending", session_mark(&cloud::SessionFile::workspace_rebind_pending)},
      {"workspace_switch_pending", session_mark(&cloud::SessionFile::workspace_switch_pending)},
      {"persistence_failed, through the principal", [](SessionManager& m) { m.persistence_failed() = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own manager, so exactly one flag is set when the check runs.
    IdentityManagerHome home;
    sign_in(home);
    c.apply(home.manager());
    const auto checked = check_identity_for_signin(home.manager());
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), IdentityCheckError::Busy);
  }
}

TEST_F(IdentityChecksWithSession, a_consistent_session_gives_the_grant_s_account_as_the_expected_account) {
  IdentityManagerHome home;
  const DeviceIdentity& identity = sign_in(home);
  const auto checked = check_identity_for_signin(home.manager());
  ASSERT_TRUE(checked) << identity_check_error_name(checked.error());
  // The account comes from the stored session; the same call without a session leaves it empty.
  EXPECT_EQ(checked->expected_account_id, std::string(test::kSessionAccountId));
  EXPECT_EQ(&checked->identity, &identity);
}

TEST_F(IdentityChecksWithSession, the_session_check_ignores_the_daemon_debt_and_the_session_marks) {
  using State = SessionManager::State;
  // These states stop the session check with Unavailable, whereas the sign-in check answers Busy
  // for those that appear in both tables.
  const FlagCase unavailable[] = {
      {"persistence_failed", [](SessionManager& m) { m.persistence_failed() = true; }},
      {"fence_bump_failed", state_flag(&State::fence_bump_failed)},
      {"signout_requested", state_flag(&State::signout_requested)},
      {"fenced_at_start", state_flag(&State::fenced_at_start)},
      {"signout_owed", state_flag(&State::signout_owed)},
      {"session_unreadable", state_flag(&State::session_unreadable)},
  };
  for (const auto& c : unavailable) {
    SCOPED_TRACE(c.name);
    IdentityManagerHome home;
    sign_in(home);
    c.apply(home.manager());
    const auto checked = check_identity_for_session(home.manager());
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), IdentityCheckError::Unavailable);
  }
  // Both of these make the sign-in check busy but leave the session check alone.
  const FlagCase passing[] = {
      {"daemon_logout_owed", state_flag(&State::daemon_logout_owed)},
      {"principal_pending", session_mark(&cloud::SessionFile::principal_pending)},
  };
  for (const auto& c : passing) {
    SCOPED_TRACE(c.name);
    IdentityManagerHome home;
    sign_in(home);
    c.apply(home.manager());
    const auto checked = check_identity_for_session(home.manager());
    ASSERT_TRUE(checked);
    // Empty although a session is present: only the sign-in check fills in an expected account.
    EXPECT_FALSE(checked->expected_account_id);
  }
}

// Stands in for a replacement of the identity (a new current cell) that lands while
// the sign-in check is between its file test and the principal: the principal is
// recorded then, and its write is where the cell is added.
class ReplacingOps final : public platform::PrivateFileOps {
 public:
  // Acts once, on the first write after the test has set both fields, and then does the real
  // write. The principal is therefore recorded normally, and the check goes on to compare it with
  // an identity that has changed in the meantime.
  platform::PrivateResult write_new(const std::filesystem::path& path, std::span<const unsigned char> bytes) override {
    if (replacement && chain) {
      auto* cell = new IdentityCell;
      // The cell is filled before it is linked, so a reader following the chain cannot find it
      // empty.
      cell->fill(std::move(*replacement));
      // Moving out of an optional leaves it engaged, so without the reset the next write would add
      // another cell from a moved-from identity.
      replacement.reset();
      IdentityCell& old = chain->current();
      IdentityCell* none = nullptr;
      // Links the cell only if the current one has no successor yet; otherwise the new cell was
      // never shared and can be deleted here.
      if (old.next.compare_exchange_strong(none, cell)) {
        // Marks the new cell before unmarking the old one, so a search for the current cell finds
        // one at each step.
        cell->current = true;
        old.current = false;
      } else {
        delete cell;
      }
    }
    return real_.write_new(path, bytes);
  }
  platform::PrivateResult replace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return real_.replace(from, to);
  }
  platform::PrivateResult sync_folder(const std::filesystem::path& folder) override {
    return real_.sync_folder(folder);
  }

  // Both fields are empty at first, so writes made while the home is set up and signed in go
  // straight to the real operations.
  IdentityChain* chain = nullptr;
  std::optional<DeviceIdentity> replacement;

 private:
  platform::SystemPrivateFileOps real_;
};

TEST_F(IdentityChecksWithSession, a_principal_of_another_device_id_or_signing_key_is_a_key_conflict) {
  // The first replacement has another device id with the same keys. The second keeps the id and
  // the key exchange secret but uses another seed, and so another signing key. Each differs from
  // the session in one respect, which shows that either alone is a conflict.
  const std::function<DeviceIdentity(const DeviceIdentity&)> replacements[] = {
      [](const DeviceIdentity& id) {
        // The keys are duplicated because the new identity needs its own, while the original must
        // stay intact in the old cell.
        return DeviceIdentity{id.text, id.hw_hash, "LKE6AHNCJW2NSN4WHRUYIJAOLI",
                              std::move(*duplicate_device_keys(id.keys))};
      },
      [](const DeviceIdentity& id) {
        std::array<unsigned char, 32> seed{};
        seed.fill(7);
        return DeviceIdentity{id.text, id.hw_hash, id.device_id,
                              std::move(*DeviceKeys::from_raw(id.keys.created_at(), seed,
                                                              std::span<const unsigned char, 32>(
                                                                  id.keys.kx_secret().data(), 32)))};
      },
  };
  for (const auto& replacement : replacements) {
    auto ops = std::make_shared<ReplacingOps>();
    IdentityManagerHome home(ops);
    const DeviceIdentity& identity = sign_in(home);
    // Without a recorded principal, the check's principal records the token's.
    home.manager().lock_state()->session->principal_user_id.reset();
    // Set only after sign_in, so the replacement happens during the check and not while the first
    // identity is being loaded.
    ops->chain = &home.manager().identity();
    ops->replacement = replacement(identity);
    const auto checked = check_identity_for_signin(home.manager());
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), IdentityCheckError::DeviceKeyConflict);
    // Shows that the write hook really ran; otherwise a conflict from an earlier step could pass
    // for the one under test.
    EXPECT_NE(home.manager().identity().current().identity(), &identity) << "the replacement was made";
  }
}

TEST_F(IdentityChecksWithSession, a_principal_that_cannot_be_formed_is_unauthorized) {
  IdentityManagerHome home;
  sign_in(home);
  // The identity and its files still match, so only the malformed workspace id stands in the way,
  // and the result is Unauthorized and not a key conflict.
  home.manager().lock_state()->session->workspace->id = "not-a-uuid";
  const auto checked = check_identity_for_signin(home.manager());
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), IdentityCheckError::Unauthorized);
}

// Compares the exact text because these names end up in logs, where a renamed enumerator would
// otherwise change the output unnoticed.
TEST(IdentityCheckErrors, are_logged_by_their_names) {
  EXPECT_EQ(identity_check_error_name(IdentityCheckError::Unavailable), "Unavailable");
  EXPECT_EQ(identity_check_error_name(IdentityCheckError::Busy), "Busy");
  EXPECT_EQ(identity_check_error_name(IdentityCheckError::Unauthorized), "Unauthorized");
  EXPECT_EQ(identity_check_error_name(IdentityCheckError::DeviceKeyConflict), "DeviceKeyConflict");
}

}  // namespace
}  // namespace vorn::desktop::device
