// The install step of a browser sign-in over a real device store with the fixture
// identity loaded: the install fence of a new sign-in and the adoption of the
// redeemed shell grant, each failure leaving memory, session.bin and the owed
// sign-out markers as they were.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "device/device_pin.hpp"
#include "events/session_manager.hpp"
#include "file_facts.hpp"
#include "refresh_home.hpp"
#include "secret_releases.hpp"
#include "session/install_file.hpp"
#include "session/markers.hpp"
#include "session/persistence.hpp"
#include "session_files.hpp"

namespace vorn::desktop::session {
namespace {

namespace fs = std::filesystem;
using test::kEpoch;
using test::kNow;
using test::RefreshHome;
using native_transport::NativeErrorCode;

// Drives a real session manager over a throwaway device store and compares the outcome of a
// sign-in in three places: the state in memory, the files on disk and the calls made to a
// listener. SigninHome prepares that store and its adopt() supplies the ids below, so a test only
// varies the grant, the target or the state. Refusals come from a table whose setups either spoil
// the input before the call or arm a hook that runs inside it, after the fence is taken. The fence
// tests call prepare_install_fence() directly and look at auth-install.bin afterwards. Hooks are
// set through free functions and refer to a home, so they have to be cleared before that home goes
// away.
constexpr std::string_view kTransactionId = "5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b";
constexpr std::string_view kRedemptionId = "6f7a8b9c-0d1e-4f2a-9b3c-4d5e6f7a8b9c";
constexpr std::string_view kOpId = "7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d";
constexpr std::string_view kOtherInstallId = "8b9c0d1e-2f3a-4b4c-9d5e-6f7a8b9c0d1e";

// Index 14 is the first character of the third group, where a UUID carries its version: in
// "7a8b9c0d-1e2f-4a3b-..." it is the '4' after the second dash. The canonical check runs first, so
// a short or empty text is never indexed.
bool is_uuid_v4(std::string_view text) { return events::is_canonical_uuid(text) && text[14] == '4'; }

// A home whose identity is loaded, as a sign-in finds it; the principal listener
// counts its calls.
class SigninHome : public RefreshHome {
 public:
  // The identity is ensured before the listener is installed, and neither step counts as a
  // principal call: the tests start from 0. EXPECT is used because gtest's fatal assertions cannot
  // return out of a constructor.
  SigninHome() {
    EXPECT_TRUE(device::ensure_device_identity(manager()));
    EXPECT_TRUE(manager().install_events_transition([this](bool) { ++principal_calls; }));
  }
  // A hook left set would call into a destroyed home from a later test. This body runs before the
  // members and the base are destroyed, so the home is still whole when the hooks go.
  ~SigninHome() {
    set_after_signin_fence_for_tests(nullptr);
    set_before_install_create_for_tests(nullptr);
  }
  // The installed listener holds this object's address, so a copy's calls would be counted on the
  // original.
  SigninHome(const SigninHome&) = delete;
  SigninHome& operator=(const SigninHome&) = delete;

  // A failed ASSERT leaves this helper only; the calling test is marked failed but runs on.
  void write_markers() const {
    for (const std::string_view name : {kDaemonLogoutMarkerFileName, kCliLogoutMarkerFileName}) {
      ASSERT_TRUE(device::write_secret_store_file(device::make_secret_store(store()), name, bytes_of("1")));
    }
  }
  // True only with both files there, so a refusal that drops just one marker is caught. Its
  // negation would not prove that both are gone, which is why the success test checks the two
  // files one by one.
  [[nodiscard]] bool markers_present() const {
    return fs::exists(store() / kDaemonLogoutMarkerFileName) && fs::exists(store() / kCliLogoutMarkerFileName);
  }
  // Raw bytes, so a comparison covers the whole file and not just the fields a parse would give.
  [[nodiscard]] std::string install_bytes() const { return read_text(store() / kInstallFileName); }
  // A failed read and a read that finds nothing both come back as nullopt; a test that needs the
  // file has to assert the result first.
  [[nodiscard]] std::optional<native_transport::NativeInstallFile> install() const {
    auto read = read_install_file(store());
    return read && *read ? std::move(**read) : std::optional<native_transport::NativeInstallFile>{};
  }
  // Builds the three ids as new SecretText values for this one call. The test itself keeps only
  // plain views of the constants, so the wipe checks after the call are about the copies handed to
  // the manager.
  [[nodiscard]] Result<void, NativeErrorCode> adopt(const cloud::NativeGrant& grant,
                                                    const cloud::NativeTargetDevice& target) {
    return manager().adopt_signin(grant, target, {SecretText(kTransactionId), SecretText(kRedemptionId)},
                                  {SecretText(kOpId), std::nullopt});
  }

  // Counts calls whatever their bool argument was.
  int principal_calls = 0;
};

// The rows fall into three groups: input or state refused up front, something changed by a hook
// between the fence and the install, and a failing write. The expected code tells the groups
// apart, as with a session loaded before the call (Busy) and after the fence (Unauthorized).
TEST(AdoptSignin, each_refusal_leaves_memory_session_bin_and_the_markers_as_they_were) {
  using Setup = std::function<void(SigninHome&, cloud::NativeGrant&, cloud::NativeTargetDevice&)>;
  // Serves as the reference for the commit id of a session that a setup loads. It comes from a
  // different home, so the fixture has to give the same commit id in every home.
  const cloud::SessionFile hook_session = SigninHome().session();
  const struct {
    const char* name;
    // Runs before adopt() and may edit the grant and target in place, change the manager's state,
    // or arm a hook that acts later.
    Setup setup;
    NativeErrorCode code;
    // False for the two rows whose own hook renews or removes auth-install.bin; there the bytes
    // differ without adoption having touched them.
    bool install_unchanged;
    bool session_after;  // the session a hook or the test loaded stays loaded
  } cases[] = {
      {"daemon audience",
       [](SigninHome&, cloud::NativeGrant& g, auto&) { g.audience = cloud::NativeAudience::Daemon; },
       NativeErrorCode::InvalidProof, true, false},
      {"another install id",
       [](SigninHome&, cloud::NativeGrant& g, auto&) { g.install_id = SecretText(kOtherInstallId); },
       NativeErrorCode::InvalidProof, true, false},
      {"a target with another signing key",
       [](SigninHome&, auto&, cloud::NativeTargetDevice& t) {
         t.sign_pub = SecretText("ICKxJaTySgzkYMtlXE1uLyTqWaC4KUL4HTv7Mpd1Pc0=");
       },
       NativeErrorCode::InvalidProof, true, false},
      {"a loaded session", [](SigninHome& h, auto&, auto&) { h.manager().lock_state()->session = h.session(); },
       NativeErrorCode::Busy, true, true},
      {"a daemon sign-out owed",
       [](SigninHome& h, auto&, auto&) { h.manager().lock_state()->daemon_logout_owed = true; },
       NativeErrorCode::Busy, true, false},
      {"a session loaded after the fence",
       [](SigninHome& h, auto&, auto&) {
         // No session is loaded when the sign-in starts, so the first check passes. The later one
         // has to notice the newcomer and leave it in place, not overwrite it.
         set_after_signin_fence_for_tests([&h] { h.manager().lock_state()->session = h.session(); });
       },
       NativeErrorCode::Unauthorized, true, true},
      {"identity.bin rewritten after the fence",
       [](SigninHome& h, auto&, auto&) {
         // Changes the device id on disk while the identity loaded in memory stays the same. An
         // ASSERT in here ends the hook, not the test.
         set_after_signin_fence_for_tests([&h] {
           auto pin = *device::read_app_device_pin(h.store()).pin;
           pin.device_id = "LKE6AHNCJW2NSN4WHRUYIJAOLI";
           ASSERT_TRUE(device::write_app_device_pin(device::make_secret_store(h.store()), pin));
         });
       },
       NativeErrorCode::DeviceKeyConflict, true, false},
      {"the epoch renewed after the fence",
       [](SigninHome& h, auto&, auto&) {
         // The fence taken a moment earlier now carries the old epoch, so the install must be
         // refused although the install id still matches.
         set_after_signin_fence_for_tests([&h] { ASSERT_TRUE(bump_install_fence(h.manager())); });
       },
       NativeErrorCode::Unauthorized, false, false},
      {"auth-install.bin removed after the fence",
       [](SigninHome& h, auto&, auto&) {
         // A missing file gives Unavailable, unlike a renewed epoch: there is nothing left to
         // compare the fence with.
         set_after_signin_fence_for_tests([&h] { fs::remove(h.store() / kInstallFileName); });
       },
       NativeErrorCode::Unavailable, false, false},
      {"the session.bin write failing",
       [](SigninHome& h, auto&, auto&) {
         // The name filter matches any file name containing "session.bin", temporaries included,
         // so writes of other files still succeed and the failure falls on the session itself.
         h.ops->fail_write = "disk full";
         h.ops->fail_only = "session.bin";
       },
       NativeErrorCode::Unavailable, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SigninHome home;
    home.write_markers();
    cloud::SessionFile fixture = home.session();
    cloud::NativeGrant grant = fixture.native->grant;
    cloud::NativeTargetDevice target = fixture.native->target;
    // Taken before the setup runs, so a change made by the setup or by adoption would show up in
    // the comparison.
    const std::string install_before = home.install_bytes();
    c.setup(home, grant, target);
    // Created after the setup and kept alive through the checks, so the wipes asked about below
    // are those around the adopt() call.
    const vorn::test::ReleasedTexts released;

    EXPECT_EQ(home.adopt(grant, target), fail(c.code));
    for (const std::string_view id : {kTransactionId, kRedemptionId, kOpId}) {
      EXPECT_TRUE(vorn::test::ReleasedTexts::wiped(id)) << id;
    }
    // Holds for the rows with a loaded session too, since their setups put it in memory without
    // saving it.
    EXPECT_FALSE(fs::exists(home.store() / "session.bin"));
    const auto& loaded = home.manager().lock_state()->session;
    EXPECT_EQ(loaded.has_value(), c.session_after);
    if (loaded) {
      // Adoption makes a commit id of its own, so a match proves that the session still loaded is
      // the one the setup put there.
      EXPECT_EQ(loaded->native->pair.commit_id, hook_session.native->pair.commit_id);
    }
    EXPECT_TRUE(home.markers_present());
    if (c.install_unchanged) {
      EXPECT_EQ(home.install_bytes(), install_before);
    }
    // The failed write is the one row that raises this flag. The row is found by its name, so
    // renaming it in the table means changing this text as well.
    EXPECT_EQ(home.manager().persistence_failed().load(), std::string_view(c.name) == "the session.bin write failing");
    EXPECT_EQ(home.principal_calls, 0);
    set_after_signin_fence_for_tests(nullptr);
  }
}

// A grant whose access token has no "exp": the stored record's check then wants no
// access expiry either, which only a grant built here can have (the wire reader
// wants one), so that session is checked in memory only.
cloud::NativeGrant grant_without_exp(const SigninHome& home) {
  cloud::NativeGrant grant = home.session().native->grant;
  // The claims name the same install, grant, account, device and workspace as the fixture, so the
  // missing expiry is not mixed up with a mismatch of identity.
  grant.access = SecretText(desktop::test::access_token(json::JsonObjectBuilder()
                                                            .put("protocol", "vorn-native-auth/v1")
                                                            .put("aud", "vorn-shell")
                                                            .put("install_id", desktop::test::kSessionInstallId)
                                                            .put("grant_id", desktop::test::kSessionShellGrantId)
                                                            .put("sub", desktop::test::kSessionAccountId)
                                                            .put("dev", home.device().device_id)
                                                            .put("ws", desktop::test::kSessionWorkspaceId)
                                                            .finish()));
  grant.access_expires_at = SecretText("");
  return grant;
}

// Values in the new session have three sources, checked in turn: ids made during adoption, ids
// passed in by the caller, and facts taken from the grant, the clock and the store.
TEST(AdoptSignin, a_redeemed_grant_becomes_the_loaded_and_stored_session_and_the_markers_go) {
  for (const bool with_exp : {true, false}) {
    SCOPED_TRACE(with_exp ? "a token with exp" : "a token without exp");
    SigninHome home;
    home.write_markers();
    const cloud::SessionFile fixture = home.session();
    const cloud::NativeGrant grant = with_exp ? fixture.native->grant : grant_without_exp(home);
    const vorn::test::ReleasedTexts released;

    ASSERT_EQ(home.adopt(grant, fixture.native->target), (Result<void, NativeErrorCode>{}));
    // A copy, so the state lock is not held during the checks that follow.
    const cloud::SessionFile loaded = *home.manager().lock_state()->session;
    EXPECT_EQ(loaded.v, 2);
    EXPECT_FALSE(loaded.workspace_rebind_pending);
    const cloud::ShellPairKey& pair = loaded.native->pair;
    EXPECT_TRUE(is_uuid_v4(pair.commit_id.view())) << pair.commit_id.view();
    EXPECT_TRUE(is_uuid_v4(pair.daemon_grant_id.view())) << pair.daemon_grant_id.view();
    // Catches one generated id being used for both purposes.
    EXPECT_NE(pair.commit_id, pair.daemon_grant_id);
    EXPECT_EQ(pair.transaction_id.view(), kTransactionId);
    EXPECT_EQ(pair.redemption_id.view(), kRedemptionId);
    EXPECT_EQ(pair.shell_grant_id, grant.grant_id);
    // Adoption binds the session to the install id and epoch already in auth-install.bin; it does
    // not renew the epoch.
    EXPECT_EQ(loaded.native->fence,
              (cloud::NativeAuthFence{SecretText(desktop::test::kSessionInstallId), SecretText(kEpoch)}));
    EXPECT_EQ(loaded.native->grant, grant);
    EXPECT_EQ(loaded.principal_user_id, std::string(desktop::test::kSessionAccountId));
    EXPECT_EQ(loaded.signed_in_at, device::utc_seconds_text(kNow));
    EXPECT_EQ(loaded.access_exp, with_exp ? std::optional<std::int64_t>(desktop::test::kSessionExp) : std::nullopt);
    ASSERT_TRUE(loaded.handover);
    EXPECT_EQ(loaded.handover->op_id.view(), kOpId);
    EXPECT_FALSE(fs::exists(home.store() / kDaemonLogoutMarkerFileName));
    EXPECT_FALSE(fs::exists(home.store() / kCliLogoutMarkerFileName));
    EXPECT_EQ(home.principal_calls, 1);
    EXPECT_TRUE(test::wake_waiting(home.manager()));
    for (const std::string_view id : {kTransactionId, kRedemptionId, kOpId}) {
      EXPECT_TRUE(vorn::test::ReleasedTexts::wiped(id)) << id;
    }
    if (!with_exp) continue;

    EXPECT_EQ(home.stored(), loaded);
    // After the restart the manager has to come up with an equal session, so what was written must
    // also pass the checks made on loading.
    home.restart(home.server.origin());
    EXPECT_EQ(home.manager().lock_state()->session, loaded);
  }
}

// Three independent homes: a loaded session, an earlier persistence failure, and a signed-out
// store where the fence succeeds.
TEST(PrepareInstallFence, a_new_sign_in_is_fenced_only_while_signed_out) {
  {
    SigninHome home;
    home.manager().lock_state()->session = home.session();
    const std::string before = home.install_bytes();
    EXPECT_EQ(home.manager().prepare_install_fence(), fail(NativeErrorCode::Busy));
    EXPECT_EQ(home.install_bytes(), before);
  }
  {
    SigninHome home;
    // The flag alone refuses the fence, even though the store here is writable.
    home.manager().persistence_failed().store(true);
    EXPECT_EQ(home.manager().prepare_install_fence(), fail(NativeErrorCode::Unavailable));
  }
  {
    SigninHome home;
    // A file name the store does not know. A successful fence clears it away while the existing
    // install id and epoch are kept.
    ASSERT_TRUE(device::write_secret_store_file(device::make_secret_store(home.store()), "never-registered.bin",
                                                bytes_of("1")));
    const auto fence = home.manager().prepare_install_fence();
    ASSERT_TRUE(fence);
    EXPECT_EQ(fence->install_id.view(), desktop::test::kSessionInstallId);
    EXPECT_EQ(fence->authority_epoch.view(), kEpoch);
    EXPECT_FALSE(fs::exists(home.store() / "never-registered.bin"));
  }
}

TEST(PrepareInstallFence, auth_install_bin_gets_an_epoch_or_is_created_unless_another_writer_was_first) {
  {
    SigninHome home;
    // An install file with an id but no epoch: the id must survive, and the new epoch must be both
    // returned and saved.
    ASSERT_TRUE(write_install_file(home.manager(), home.store(),
                                   {1, SecretText(desktop::test::kSessionInstallId), SecretText()}, false));
    const auto fence = home.manager().prepare_install_fence();
    ASSERT_TRUE(fence);
    EXPECT_EQ(fence->install_id.view(), desktop::test::kSessionInstallId);
    EXPECT_TRUE(is_uuid_v4(fence->authority_epoch.view()));
    EXPECT_EQ(home.install()->authority_epoch, fence->authority_epoch);
  }
  {
    SigninHome home;
    // With no file at all, both ids are generated, and they must differ from each other.
    fs::remove(home.store() / kInstallFileName);
    const auto fence = home.manager().prepare_install_fence();
    ASSERT_TRUE(fence);
    EXPECT_TRUE(is_uuid_v4(fence->install_id.view()));
    EXPECT_TRUE(is_uuid_v4(fence->authority_epoch.view()));
    EXPECT_NE(fence->install_id, fence->authority_epoch);
    const auto stored = home.install();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->install_id, fence->install_id);
    EXPECT_EQ(stored->authority_epoch, fence->authority_epoch);
  }
  {
    SigninHome home;
    fs::remove(home.store() / kInstallFileName);
    // The hook plays a second writer that creates the file just before this one does. The fence
    // must then return that writer's id and epoch, not the pair generated here.
    set_before_install_create_for_tests([&home] { home.write_install(kEpoch); });
    const auto fence = home.manager().prepare_install_fence();
    ASSERT_TRUE(fence);
    EXPECT_EQ(fence->install_id.view(), desktop::test::kSessionInstallId);
    EXPECT_EQ(fence->authority_epoch.view(), kEpoch);
  }
}

}  // namespace
}  // namespace vorn::desktop::session
