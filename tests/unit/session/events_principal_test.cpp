// The events principal over a manager with the fixture identity loaded: the
// adoption of the token's user into a session signed in before principals were
// recorded, with session.bin rewritten once; the decision table; and the principal
// retained from the first SignedOut or Known answer.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "capture_log.hpp"
#include "device/device_keys.hpp"
#include "device_identity/identity_check.hpp"
#include "device/secret_store.hpp"
#include "identity_manager.hpp"
#include "session/session_manager.hpp"
#include "session_fixture.hpp"
#include "store_ops.hpp"

namespace vorn::desktop::session {
namespace {

namespace fixture = desktop::test;

// Every test starts from a manager whose device identity is loaded, with no session and the write
// count at zero. A test puts a session straight into the locked state, asks events_principal(),
// and then checks the answer, the state in memory, the write count and session.bin.
class EventsPrincipal : public ::testing::Test {
 protected:
  // ops is declared before home, so it is already built when home takes it; swapping the two
  // members would hand home an empty pointer.
  EventsPrincipal() : home(ops) {
    auto identity = device::ensure_device_identity(home.manager());
    EXPECT_TRUE(identity) << identity.error().message;
    identity_ = &identity->get();
    // Loading the identity may itself write through ops, so the count restarts here and the tests
    // see only the writes that events_principal() causes.
    ops->writes = 0;
  }

  [[nodiscard]] std::string sign_pub() const { return device::base64_padded(identity_->keys.sign_public()); }
  // The fields stand in the order account, workspace, device and public signing key. The first
  // three are fixture constants, while the key comes from the loaded identity.
  [[nodiscard]] events::PrincipalKnown expected() const {
    return {std::string(fixture::kSessionAccountId), std::string(fixture::kSessionWorkspaceId),
            std::string(fixture::kFixtureDeviceId), sign_pub()};
  }

  // A v 1 record of a sign-in before principals were recorded: the user only in the
  // access token, whose "dev" is `dev`.
  [[nodiscard]] cloud::SessionFile legacy_session(std::string_view dev) const {
    // The record starts as a full native session and is then stripped. Its workspace stays the
    // fixture's, so with the fixture device id in `dev` the token agrees with the session, and a
    // test only has to break what it is about.
    cloud::SessionFile file = fixture::native_session({identity_->device_id, sign_pub()});
    file.v = 1;
    file.native.reset();
    file.principal_user_id.reset();
    json::JsonValue claims = fixture::shell_claims(dev);
    const std::string token = fixture::access_token(claims);
    file.access = SecretText(token);
    return file;
  }

  // Reads the user back from disk rather than from the manager. A failed read, a missing file, a
  // record that does not parse and a record without a user all give nullopt, so equality with an
  // id proves that the whole write went through.
  [[nodiscard]] std::optional<std::string> stored_principal() const {
    const auto stored = device::read_secret_store_file(home.store(), "session.bin", true);
    // There are two layers to check: the read can fail, and a read that succeeds can still find no
    // file.
    if (!stored || !*stored) return std::nullopt;
    const auto file = cloud::SessionFile::deserialize((*stored)->view());
    return file ? file->principal_user_id : std::nullopt;
  }

  std::shared_ptr<test::CountingOps> ops = std::make_shared<test::CountingOps>();
  fixture::IdentityManagerHome home;
  const device::DeviceIdentity* identity_ = nullptr;
};

TEST_F(EventsPrincipal, the_token_s_user_is_adopted_once_when_its_workspace_and_device_agree) {
  // The session goes into memory only, so the single write counted below is the adoption's own.
  home.manager().lock_state()->session = legacy_session(fixture::kFixtureDeviceId);
  EXPECT_EQ(home.manager().events_principal(), events::EventsPrincipal(expected()));
  EXPECT_EQ(ops->writes, 1);
  EXPECT_EQ(stored_principal(), std::string(fixture::kSessionAccountId));
  EXPECT_EQ(home.manager().lock_state()->session->principal_user_id, std::string(fixture::kSessionAccountId));

  // The second call finds principal_user_id set and takes the user from there, so the count stays
  // at 1.
  EXPECT_EQ(home.manager().events_principal(), events::EventsPrincipal(expected()));
  EXPECT_EQ(ops->writes, 1) << "the principal is recorded already";
}

TEST_F(EventsPrincipal, a_token_of_another_device_or_workspace_adopts_nothing) {
  // Each change spoils one thing in a record that would otherwise be adopted: the token's device,
  // the workspace (another id, then one in upper case), the user, and the token itself.
  const std::function<void(cloud::SessionFile&)> changes[] = {
      [&](cloud::SessionFile& f) { f = legacy_session("LKE6AHNCJW2NSN4WHRUYIJAOLI"); },
      [](cloud::SessionFile& f) { f.workspace->id = "2a3b4c5d-6e7f-4a8b-9c0d-1e2f3a4b5c6d"; },
      [](cloud::SessionFile& f) { f.workspace->id = "1F2E3D4C-5B6A-4978-8A9B-0C1D2E3F4A5B"; },
      [](cloud::SessionFile& f) {
        // This token's workspace and device agree with the session, but its user id is written in
        // upper case.
        f.access = SecretText(fixture::access_token(json::JsonObjectBuilder()
                                                        .put("sub", "4C5D6E7F-8091-4CAD-9E2F-3A4B5C6D7E8F")
                                                        .put("ws", fixture::kSessionWorkspaceId)
                                                        .put("dev", fixture::kFixtureDeviceId)
                                                        .finish()));
      },
      [](cloud::SessionFile& f) { f.access.reset(); },
  };
  for (const auto& change : changes) {
    // A new record for each change keeps the changes from adding up.
    cloud::SessionFile file = legacy_session(fixture::kFixtureDeviceId);
    change(file);
    home.manager().lock_state()->session = std::move(file);
    EXPECT_EQ(home.manager().events_principal(), events::EventsPrincipal(events::PrincipalUnavailable{}));
    EXPECT_FALSE(home.manager().lock_state()->session->principal_user_id);
  }
  // These two checks cover all the changes together: no write was tried, and since the sessions
  // were only ever in memory, session.bin never came into being.
  EXPECT_EQ(ops->writes, 0);
  EXPECT_FALSE(std::filesystem::exists(home.store() / "session.bin"));
}

TEST_F(EventsPrincipal, a_failed_write_of_the_adoption_is_logged_and_the_principal_kept_in_memory) {
  // The text given here is the reason that the warning below must end with.
  ops->fail_write = "no space left on device";
  home.manager().lock_state()->session = legacy_session(fixture::kFixtureDeviceId);
  // The capture begins just before the call, so the log must hold exactly the one warning.
  CapturedLog log;
  EXPECT_EQ(home.manager().events_principal(), events::EventsPrincipal(expected()));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN  vorn_desktop_lib::session: cannot persist retained Events "
                                                  "principal: no space left on device"});
  EXPECT_EQ(home.manager().lock_state()->session->principal_user_id, std::string(fixture::kSessionAccountId));
  EXPECT_EQ(home.manager().events_principal(), events::EventsPrincipal(expected()));
  // The failed attempt counts as one write. The second call finds the user in memory and does not
  // try the write again, so the count is still 1.
  EXPECT_EQ(ops->writes, 1);
}

TEST_F(EventsPrincipal, the_first_signed_out_answer_is_retained_over_a_later_principal) {
  // No session is set yet, so the answer is SignedOut, and being the first of its kind it is
  // retained.
  EXPECT_EQ(home.manager().events_principal(), events::EventsPrincipal(events::PrincipalSignedOut{}));
  home.manager().lock_state()->session = fixture::native_session({identity_->device_id, sign_pub()});
  // The returned answer follows the present session; only retained_principal keeps the earlier
  // one.
  EXPECT_EQ(home.manager().events_principal(), events::EventsPrincipal(expected()));
  EXPECT_EQ(home.manager().lock_state()->retained_principal, events::EventsPrincipal(events::PrincipalSignedOut{}));
}

TEST_F(EventsPrincipal, busy_and_unavailable_answers_are_not_retained) {
  home.manager().lock_state()->session = fixture::native_session({identity_->device_id, sign_pub()});
  // The session is complete apart from this flag, so the flag alone turns Known into Pending.
  home.manager().lock_state()->session->principal_pending = true;
  EXPECT_EQ(home.manager().events_principal(), events::EventsPrincipal(events::PrincipalPending{}));
  EXPECT_FALSE(home.manager().lock_state()->retained_principal);
  home.manager().lock_state()->session->principal_pending = false;
  EXPECT_EQ(home.manager().events_principal(), events::EventsPrincipal(expected()));
  // Pending left the slot empty, so the first Known answer fills it.
  EXPECT_EQ(home.manager().lock_state()->retained_principal, events::EventsPrincipal(expected()));
}

// Each case alters one thing in a session that would give Known. The last shows that
// daemon_logout_owed on its own does not change the answer.
TEST_F(EventsPrincipal, the_decision_follows_the_manager_s_flags_then_the_session) {
  const struct {
    std::string name;
    std::function<void(SessionManager&)> apply;
    events::EventsPrincipal principal;
  } cases[] = {
      {"signout_owed", [](SessionManager& m) { m.lock_state()->signout_owed = true; }, events::PrincipalPending{}},
      {"fence_bump_failed", [](SessionManager& m) { m.lock_state()->fence_bump_failed = true; },
       events::PrincipalPending{}},
      {"persistence_failed", [](SessionManager& m) { m.persistence_failed() = true; }, events::PrincipalPending{}},
      {"session_unreadable", [](SessionManager& m) { m.lock_state()->session_unreadable = true; },
       events::PrincipalUnavailable{}},
      {"publication pending",
       [](SessionManager& m) { m.lock_state()->session->native->publication_pending = true; },
       events::PrincipalPending{}},
      {"a workspace id that is no canonical UUID",
       [](SessionManager& m) { m.lock_state()->session->workspace->id = "w1"; }, events::PrincipalUnavailable{}},
      {"no workspace", [](SessionManager& m) { m.lock_state()->session->workspace.reset(); },
       events::PrincipalUnavailable{}},
      {"the daemon debt alone", [](SessionManager& m) { m.lock_state()->daemon_logout_owed = true; },
       events::PrincipalKnown{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A home for each case keeps flags and retained answers from reaching the next one.
    fixture::IdentityManagerHome other;
    ASSERT_TRUE(device::ensure_device_identity(other.manager()));
    const device::DeviceIdentity* identity = other.manager().identity().current().identity();
    const std::string pub = device::base64_padded(identity->keys.sign_public());
    other.manager().lock_state()->session = fixture::native_session({identity->device_id, pub});
    c.apply(other.manager());
    events::EventsPrincipal want = c.principal;
    // An empty PrincipalKnown in the table only marks the expected kind; its fields are filled in
    // here because the key belongs to this case's home.
    if (std::holds_alternative<events::PrincipalKnown>(want)) {
      want = events::PrincipalKnown{std::string(fixture::kSessionAccountId), std::string(fixture::kSessionWorkspaceId),
                                    identity->device_id, pub};
    }
    EXPECT_EQ(other.manager().events_principal(), want);
  }
}

TEST(EventsPrincipalWithoutIdentity, a_session_without_a_loaded_identity_has_no_principal) {
  fixture::IdentityManagerHome home;
  // The session names a device and a key, yet without a loaded identity to hold them against the
  // answer is Unavailable.
  home.manager().lock_state()->session =
      fixture::native_session({std::string(fixture::kFixtureDeviceId), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="});
  EXPECT_EQ(home.manager().events_principal(), events::EventsPrincipal(events::PrincipalUnavailable{}));
  EXPECT_EQ(home.manager().device_id(), std::nullopt);
}

TEST(ManagerQueries, the_device_id_is_the_loaded_identity_s_else_the_one_recorded_at_start_up) {
  // The second argument is the device id recorded at start-up, which is the answer until an
  // identity is loaded and takes its place.
  fixture::IdentityManagerHome home(nullptr, "LKE6AHNCJW2NSN4WHRUYIJAOLI");
  SessionManager& manager = home.manager();
  EXPECT_EQ(manager.device_id(), "LKE6AHNCJW2NSN4WHRUYIJAOLI");
  ASSERT_TRUE(device::ensure_device_identity(manager));
  EXPECT_EQ(manager.device_id(), std::string(fixture::kFixtureDeviceId));

  EXPECT_FALSE(manager.has_session());
  EXPECT_FALSE(manager.is_signed_in());
  // A record with nothing but a refresh token counts as a session but not as signed in.
  cloud::SessionFile legacy;
  legacy.v = 1;
  legacy.refresh = SecretText("r");
  manager.lock_state()->session = std::move(legacy);
  EXPECT_TRUE(manager.has_session());
  EXPECT_FALSE(manager.is_signed_in());
  // The key "x" matches no identity, and the session still counts as signed in, so this query does
  // not compare keys.
  manager.lock_state()->session = fixture::native_session({std::string(fixture::kFixtureDeviceId), "x"});
  EXPECT_TRUE(manager.is_signed_in());
}

}  // namespace
}  // namespace vorn::desktop::session
