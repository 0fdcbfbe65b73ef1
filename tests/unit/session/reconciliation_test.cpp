// The bearer refresh's adoption and the marks of a pending reconciliation over a
// manager in a home of each case's own: the re-bind decision with what it resets,
// the confirmed principal, a failing session.bin write, the refused daemon grant
// and the errors of this area.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/cloud_client.hpp"
#include "device_identity/identity_check.hpp"
#include "device/secret_store.hpp"
#include "identity_manager.hpp"
#include "json/value.hpp"
#include "session/session_errors.hpp"
#include "session/session_manager.hpp"
#include "session_files.hpp"
#include "session_fixture.hpp"
#include "store_ops.hpp"
#include "temp_folder.hpp"

namespace vorn::desktop::session {
namespace {

namespace fixture = desktop::test;
using native_transport::NativeErrorCode;

// Drives a SessionManager through adopt_refreshed_access, discard_daemon_grant, reset_handover and
// require_reconciliation, then compares the result, the state behind lock_state() and the
// session.bin read back from disk. password_session makes the starting record, and ManagerHome
// puts it on disk and in memory beside marks with non-default values, so a mark that was reset can
// be told from one left alone. Claims, token and reply_of build the server's answer. A failing
// write has to be set on ops after the home is built, because building the home already stores the
// session.
constexpr std::string_view kWorkspace = fixture::kSessionWorkspaceId;
constexpr std::string_view kOtherWorkspace = "2d3e4f5a-6b7c-4d8e-9f0a-1b2c3d4e5f6a";
constexpr std::string_view kNewUser = "8d9e0f1a-2b3c-4d5e-8f6a-7b8c9d0e1f2a";
constexpr std::string_view kNewRefresh = "bmV3LXJlZnJlc2gtdG9rZW4tb2YtMzItYnl0ZXMhISE";
// Unix seconds for 2024-02-29T13:00:00Z. The record takes this number from the token's exp claim,
// except after a re-bind that leaves no workspace, where access_exp becomes 0.
constexpr std::int64_t kExp = 1709211600;

// A password session (v 1, no native part) that keeps a daemon grant.
cloud::SessionFile password_session(bool with_workspace, bool switch_pending) {
  cloud::SessionFile file;
  file.v = 1;
  file.email = std::string(fixture::kSessionEmail);
  file.refresh = SecretText(fixture::kSessionRefresh);
  file.access = SecretText("old-access");
  file.access_exp = fixture::kSessionExp;
  if (with_workspace) file.workspace = cloud::WorkspaceRef{std::string(kWorkspace), "Team Blue"};
  file.signed_in_at = "2024-02-29T11:00:00Z";
  // The grant and the suspension time below are filled in so that a re-bind can be seen to clear
  // both and a plain refresh to keep both.
  file.daemon_refresh = SecretText("daemon-grant");
  file.suspended_at = "2024-02-29T11:30:00Z";
  file.workspace_switch_pending = switch_pending;
  file.principal_user_id = std::string(fixture::kSessionAccountId);
  return file;
}

// The token's "ws" claim.
enum class Ws { equal, missing, unreadable, another };

// The defaults give a token that a session in kWorkspace adopts without a re-bind and that
// confirms kNewUser. Tests override single fields, so a different outcome comes from that field.
struct Claims {
  Ws ws = Ws::equal;
  std::string sub = std::string(kNewUser);
  std::string dev = std::string(fixture::kFixtureDeviceId);
};

// The same claims must give the same text on every call, because the tests build the token a
// second time to compare it with the stored one.
std::string token(const Claims& c) {
  json::JsonObjectBuilder claims;
  claims.put("sub", c.sub).put("dev", c.dev).put("exp", kExp);
  // Writes kWorkspace whatever the session holds, so with a session that has no workspace this
  // claim disagrees and the table expects a re-bind. Ws::missing matches none of the three
  // branches and leaves the claim out.
  if (c.ws == Ws::equal) claims.put("ws", kWorkspace);
  // A number where a string belongs: the claim is present but names no workspace, which must not
  // be taken for a missing claim.
  if (c.ws == Ws::unreadable) claims.put("ws", 5);
  if (c.ws == Ws::another) claims.put("ws", kOtherWorkspace);
  return fixture::access_token(claims.finish());
}

cloud::RefreshReply reply_of(const Claims& c) { return {SecretText(token(c)), SecretText(kNewRefresh)}; }

class ManagerHome {
 public:
  // Uses EXPECT because the ASSERT macros return from the function, which a constructor does not
  // allow. A failed write here is reported, yet the test body still runs.
  explicit ManagerHome(const cloud::SessionFile& file) {
    EXPECT_TRUE(manager().persist_session(home.store(), file));
    auto state = manager().lock_state();
    state->session = file;
    // Starts from a finished handover. The 4 here and in adoption_mark is the number the re-bind
    // cases later expect in sync_ready_generation, and the counter starts at 7 so that one change
    // reads 8.
    state->handover = DaemonHandoverState{HandoverSession::handed_over, true, "DAEMONDEVICE", true, true, 4};
    state->adoption_mark = 4;
    state->change_counter = 7;
    state->online = true;
  }

  [[nodiscard]] SessionManager& manager() { return home.manager(); }
  // Reads the file in the store and not the manager's copy, so a change made in memory alone does
  // not pass.
  [[nodiscard]] std::optional<cloud::SessionFile> stored() const {
    return test::stored_session(home.store());
  }
  [[nodiscard]] bool stored_exists() const { return std::filesystem::exists(home.store() / "session.bin"); }
  // Records the argument of every transition call. The ASSERT leaves this helper only, so a failed
  // install does not stop the calling test.
  void listen() {
    ASSERT_TRUE(manager().install_events_transition([this](bool changed) { calls.push_back(changed); }));
  }

  // Must stay declared before home, which is constructed from it. Tests keep this pointer to make
  // writes fail later.
  std::shared_ptr<test::CountingOps> ops = std::make_shared<test::CountingOps>();
  fixture::IdentityManagerHome home{ops};
  std::vector<bool> calls;
};

using Workspace = std::optional<cloud::WorkspaceRef>;
const Workspace kNone;
const Workspace kBlue = cloud::WorkspaceRef{std::string(kWorkspace), "Team Blue"};
// A workspace learned from the claim alone has no name, since the token carries just the id. "Team
// Blue" survives only where the session already had that workspace.
const Workspace kBlueUnnamed = cloud::WorkspaceRef{std::string(kWorkspace), std::nullopt};
const Workspace kOther = cloud::WorkspaceRef{std::string(kOtherWorkspace), std::nullopt};

// A plain refresh needs two things: no switch pending, and a claim equal to the session's
// workspace, where absent on both sides counts as equal. Anything else re-binds to the claimed
// workspace, or to none if the claim is missing or unreadable.
TEST(AdoptRefreshedAccess, rebinds_unless_the_workspace_claim_agrees_with_the_session) {
  struct Case {
    Ws ws;
    bool with_workspace;
    bool switch_pending;
    bool rebind;
    Workspace after;
    std::int64_t access_exp;
  };
  // All 16 combinations of four claims, with or without a workspace, with or without a pending
  // switch. For example, a missing claim without a workspace is a plain refresh that keeps kExp,
  // but with a switch pending the same token re-binds and sets the expiry to 0.
  const Case cases[] = {
      {Ws::equal, true, false, false, kBlue, kExp},
      {Ws::missing, true, false, true, kNone, 0},
      {Ws::unreadable, true, false, true, kNone, 0},
      {Ws::another, true, false, true, kOther, kExp},
      {Ws::equal, true, true, true, kBlue, kExp},
      {Ws::missing, true, true, true, kNone, 0},
      {Ws::unreadable, true, true, true, kNone, 0},
      {Ws::another, true, true, true, kOther, kExp},
      {Ws::equal, false, false, true, kBlueUnnamed, kExp},
      {Ws::missing, false, false, false, kNone, kExp},
      {Ws::unreadable, false, false, true, kNone, 0},
      {Ws::another, false, false, true, kOther, kExp},
      {Ws::equal, false, true, true, kBlueUnnamed, kExp},
      {Ws::missing, false, true, true, kNone, 0},
      {Ws::unreadable, false, true, true, kNone, 0},
      {Ws::another, false, true, true, kOther, kExp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "ws " << static_cast<int>(c.ws) << ", workspace " << c.with_workspace
                                    << ", switch pending " << c.switch_pending);
    const cloud::SessionFile before = password_session(c.with_workspace, c.switch_pending);
    ManagerHome home(before);
    const auto adopted = home.manager().adopt_refreshed_access(reply_of({.ws = c.ws}));
    ASSERT_TRUE(adopted) << adopted.error().code;
    EXPECT_EQ(*adopted, c.rebind);

    const auto stored = home.stored();
    ASSERT_TRUE(stored);
    const auto state = home.manager().lock_state();
    // Memory and disk must hold the same record, so the checks on stored below speak for both.
    EXPECT_EQ(state->session, stored);
    EXPECT_EQ(stored->refresh.view(), kNewRefresh);
    EXPECT_EQ(stored->access->view(), token({.ws = c.ws}));
    EXPECT_EQ(stored->workspace, c.after);
    EXPECT_EQ(stored->access_exp, c.access_exp);
    EXPECT_EQ(stored->workspace_rebind_pending, c.rebind);
    EXPECT_EQ(stored->daemon_refresh.has_value(), !c.rebind);
    EXPECT_EQ(stored->suspended_at.has_value(), !c.rebind);
    EXPECT_EQ(state->last_error, c.rebind ? std::optional<std::string>("workspace.reconciliation_required")
                                          : std::nullopt);
    EXPECT_EQ(state->online, !c.rebind);
    // A re-bind resets several marks but counts as a single change, 7 to 8. A plain refresh does
    // not move the counter.
    EXPECT_EQ(state->change_counter, c.rebind ? 8U : 7U);
    EXPECT_EQ(state->adoption_mark, c.rebind ? std::nullopt : std::optional<std::uint64_t>(4));
    if (c.rebind) {
      EXPECT_EQ(state->handover, test::reset_to(HandoverSession::handed_over));
      EXPECT_EQ(state->sync_ready_generation, 4U);
    }
    // Selects the one row with neither a workspace nor a claim. The whole record can be compared
    // there because, without a workspace claim, the principal is not replaced either.
    if (!c.rebind && !c.with_workspace) {
      cloud::SessionFile expected = before;
      expected.refresh = SecretText(kNewRefresh);
      expected.access = SecretText(token({.ws = c.ws}));
      expected.access_exp = kExp;
      EXPECT_EQ(*stored, expected) << "only the tokens and their expiry change";
    }
  }
}

// A sub that is refused does not fail the adoption: the tokens are still taken and the earlier
// principal_user_id stays.
TEST(AdoptRefreshedAccess, confirms_the_user_only_from_a_canonical_sub_of_this_device) {
  struct Case {
    std::string what;
    Claims claims;
    std::string principal;
  };
  // The upper-case row is the same UUID as kNewUser in other letters, and the version 6 row
  // differs from it in one digit, 4 to 6 at the start of the third group. Neither may replace the
  // principal.
  const Case cases[] = {
      {"canonical", {}, std::string(kNewUser)},
      {"upper case", {.sub = "8D9E0F1A-2B3C-4D5E-8F6A-7B8C9D0E1F2A"}, std::string(fixture::kSessionAccountId)},
      {"version 6", {.sub = "8d9e0f1a-2b3c-6d5e-8f6a-7b8c9d0e1f2a"}, std::string(fixture::kSessionAccountId)},
      {"another device", {.dev = "AAAAAAAAAAAAAAAAAAAAAAAAAA"}, std::string(fixture::kSessionAccountId)},
      {"no workspace claim", {.ws = Ws::missing}, std::string(fixture::kSessionAccountId)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ManagerHome home(password_session(true, false));
    ASSERT_TRUE(home.manager().adopt_refreshed_access(reply_of(c.claims)));
    const auto stored = home.stored();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->principal_user_id, c.principal);
    EXPECT_EQ(home.manager().lock_state()->session->principal_user_id, c.principal);
  }
}

TEST(AdoptRefreshedAccess, signed_out_is_unauthorized) {
  fixture::IdentityManagerHome home;
  const auto adopted = home.manager().adopt_refreshed_access(reply_of({}));
  ASSERT_FALSE(adopted);
  EXPECT_EQ(adopted.error(), (cloud::CloudError{"unauthorized", "signed out", 401, std::nullopt}));
}

// When the write fails, the caller gets the error and persistence_failed is raised in both cases.
// What differs is the old file: a plain refresh leaves it with the old refresh token, while a
// re-bind removes it, so the former workspace's session cannot be loaded from it.
TEST(AdoptRefreshedAccess, a_failed_store_fails_closed) {
  struct Case {
    std::string what;
    Ws ws;
    bool file_kept;
  };
  const Case cases[] = {
      {"no re-bind", Ws::equal, true},
      {"a re-bind over a v 1 session.bin", Ws::another, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ManagerHome home(password_session(true, false));
    // Set after ManagerHome has stored its session, which would otherwise fail too. fail_only
    // limits the failure to session.bin.
    home.ops->fail_write = "disk full";
    home.ops->fail_only = "session.bin";
    const auto adopted = home.manager().adopt_refreshed_access(reply_of({.ws = c.ws}));
    ASSERT_FALSE(adopted);
    EXPECT_EQ(adopted.error(), session_persist_failed_error("disk full"));
    // Pins the status that session_persist_failed_error itself gives; the comparison above would
    // hold for any status.
    EXPECT_EQ(adopted.error().status, 0);
    EXPECT_TRUE(home.manager().persistence_failed().load());
    EXPECT_EQ(home.stored_exists(), c.file_kept);
    if (c.file_kept) {
      EXPECT_EQ(home.stored()->refresh.view(), fixture::kSessionRefresh);
    }
  }
}

TEST(DiscardDaemonGrant, drops_the_grant_and_marks_the_handover_rejected) {
  ManagerHome home(password_session(true, false));
  // Installed before the call so that a transition would be recorded; the empty list at the end
  // depends on it.
  home.listen();
  home.manager().discard_daemon_grant();

  const auto stored = home.stored();
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->daemon_refresh);
  EXPECT_EQ(stored->refresh.view(), fixture::kSessionRefresh);
  const auto state = home.manager().lock_state();
  EXPECT_FALSE(state->session->daemon_refresh);
  EXPECT_EQ(state->handover, test::reset_to(HandoverSession::rejected));
  // Dropping the grant clears the adoption mark as well, unlike a bare reset_handover with a
  // session, which keeps it.
  EXPECT_FALSE(state->adoption_mark);
  EXPECT_EQ(state->change_counter, 8U);
  EXPECT_TRUE(home.calls.empty()) << "the principal did not change";
}

TEST(ResetHandover, without_a_session_empties_the_state_and_clears_the_mark) {
  fixture::IdentityManagerHome home;
  {
    // The block gives up the locked state before reset_handover has to change it.
    auto state = home.manager().lock_state();
    state->adoption_mark = 2;
    state->change_counter = 3;
  }
  // The requested pending is not stored: with no session the handover stays empty, and the counter
  // stays at 3 although the mark is cleared.
  home.manager().reset_handover(HandoverSession::pending);
  {
    const auto state = home.manager().lock_state();
    EXPECT_FALSE(state->handover);
    EXPECT_FALSE(state->adoption_mark);
    EXPECT_EQ(state->change_counter, 3U);
  }
  // Counts as a change even without a session, 3 to 4, and leaves its reason in last_error, but
  // creates no handover.
  home.manager().require_reconciliation();
  const auto state = home.manager().lock_state();
  EXPECT_FALSE(state->handover);
  EXPECT_EQ(state->change_counter, 4U);
  EXPECT_EQ(state->last_error, "workspace.reconciliation_required");
}

TEST(ResetHandover, with_a_session_keeps_the_mark) {
  ManagerHome home(password_session(true, false));
  home.manager().reset_handover(HandoverSession::pending);
  const auto state = home.manager().lock_state();
  EXPECT_EQ(state->handover, test::reset_to(HandoverSession::pending));
  // Only the handover is replaced; the counter moves from 7 to 8 and the mark keeps its 4.
  EXPECT_EQ(state->adoption_mark, 4U);
  EXPECT_EQ(state->change_counter, 8U);
}

// Code and message are the same for every cause, so a caller can tell a needed sign-in from a
// temporary failure by the status alone.
TEST(NativeRecoveryError, sign_in_again_is_401_and_the_rest_503) {
  const std::pair<NativeErrorCode, std::uint16_t> cases[] = {
      {NativeErrorCode::Unauthorized, 401}, {NativeErrorCode::Expired, 401},  {NativeErrorCode::InvalidProof, 401},
      {NativeErrorCode::Unavailable, 503},  {NativeErrorCode::NotFound, 503}, {NativeErrorCode::Busy, 503},
  };
  for (const auto& [code, status] : cases) {
    EXPECT_EQ(native_recovery_error(code),
              (cloud::CloudError{"auth.native.unavailable", "Native session recovery is required.", status,
                                 std::nullopt}))
        << native_transport::wire_text(code);
  }
}

}  // namespace
}  // namespace vorn::desktop::session
