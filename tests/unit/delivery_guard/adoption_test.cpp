// The adoption of what the daemon holds into the hand-over state, on the
// connection of the daemon test program run by the Supervisor, for the session of
// a manager with the fixture identity; each result read from the status
// snapshot's "daemon" object.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "guard_fixture.hpp"

namespace {

using namespace vorn::desktop;
using native_transport::DaemonSessionStatus;
using session::HandoverSession;
namespace fixture = vorn::desktop::test;

// Starts a daemon for each test and adopts its session on the connection taken at the start. An
// adoption counts only when it was armed for the epoch of that connection, so a test calls
// arm_adoption, then adopt, and compares the status snapshot with daemon_object.
class Adoption : public GuardFixture {
 protected:
  Adoption() {
    start_with({});
    taken = connection();
  }

  // What the daemon reports when it holds this very session.
  [[nodiscard]] DaemonSessionStatus matching() const {
    // Starts from a full match, so that a case can alter one field and show the effect of that
    // field alone.
    DaemonSessionStatus status;
    status.state = "active";
    status.online = true;
    status.device_id = home.device().device_id;
    status.sign_pub = home.device().sign_pub;
    status.workspace_id = std::string(fixture::kSessionWorkspaceId);
    status.account_id = std::string(fixture::kSessionAccountId);
    return status;
  }
  // The "daemon" object of the status after an adoption on `taken`.
  struct Expected {
    // Empty when the daemon gave no device id: the status then shows null, which is neither a
    // match nor a mismatch.
    std::optional<bool> match;
    bool grant = false;
    bool sync = false;
    std::string value = "none";
    bool daemon_id = true;  // the daemon's device id is this device's
  };
  [[nodiscard]] std::string daemon_object(const Expected& e, std::string_view daemon_id = "") const {
    const auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
    // An id passed in comes first, then this device's own, then null for a daemon that reported
    // none.
    const std::string id = !daemon_id.empty() ? "\"" + std::string(daemon_id) + "\""
                           : e.daemon_id      ? "\"" + home.device().device_id + "\""
                                              : "null";
    // Through the JSON reader, as status_member reads the snapshot's.
    return vorn::json::to_compact_text(*vorn::json::parse_json_value(
        R"({"session":")" + e.value + R"(","device_id_match":)" + (e.match ? flag(*e.match) : "null") +
           R"(,"daemon_device_id":)" + id + R"(,"grant_ready":)" + flag(e.grant) + R"(,"sync_ready":)" +
           flag(e.sync) + R"(,"generation":)" + std::to_string(taken.epoch) + "}"));
  }
  bool adopt(HandoverSession value, const std::optional<DaemonSessionStatus>& status, bool sync_delivered) {
    // True means that the armed mark was used and the outcome recorded, not that the daemon
    // matches. A missing mark, a mark of another epoch or a failed store gives false.
    return home.manager().adopt_daemon_session(objects, taken, value, status, sync_delivered);
  }

  daemon::DaemonConnection taken;
};

TEST_F(Adoption, records_what_the_daemon_holds_once_per_arming) {
  constexpr std::string_view kMismatch = "DEVICE ID MISMATCH";
  constexpr std::string_view kOtherDevice = "ANOTHERDEVICEIDXXXXXXXXXXX";
  struct Case {
    const char* name;
    std::function<void(DaemonSessionStatus&)> change;
    bool sync_delivered;
    Expected daemon;
    bool other_device = false;  // the mismatch line is logged
  };
  // The device id alone decides the match flag. The grant is ready only if the signing key,
  // account, workspace and online state agree as well, and an unknown online state counts as
  // offline. Sync needs both a delivered sync and a matching device id, so the row with another
  // device shows false although sync was delivered.
  const std::vector<Case> cases = {
      {"this very session", [](DaemonSessionStatus&) {}, true, {true, true, true}},
      {"sign_pub missing on the daemon", [](DaemonSessionStatus& s) { s.sign_pub.reset(); }, true, {true, false, true}},
      {"another device id", [&](DaemonSessionStatus& s) { s.device_id = std::string(kOtherDevice); }, true,
       {false, false, false}, true},
      {"no device id on the daemon", [](DaemonSessionStatus& s) { s.device_id.reset(); }, true,
       {std::nullopt, false, false, "none", false}},
      {"another account", [](DaemonSessionStatus& s) { s.account_id = "5d6e7f80-91a2-4bcd-8e2f-3a4b5c6d7e8f"; }, false,
       {true, false, false}},
      {"offline", [](DaemonSessionStatus& s) { s.online = false; }, false, {true, false, false}},
      {"online unknown", [](DaemonSessionStatus& s) { s.online.reset(); }, false, {true, false, false}},
      {"another workspace", [](DaemonSessionStatus& s) { s.workspace_id = "2d3e4f5a-6b7c-4d8e-9f0a-1b2c3d4e5f6a"; },
       false, {true, false, false}},
  };
  home.install(password_session());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log grows over all the cases, so the mismatch is sought only in the lines added after
    // this point.
    const std::size_t lines_before = log.lines().size();
    // An adoption uses up its mark, so each case has to arm again; the second adopt at the end of
    // the loop shows this by returning false.
    home.manager().arm_adoption(taken.epoch);
    DaemonSessionStatus status = matching();
    c.change(status);
    EXPECT_TRUE(adopt(HandoverSession::none, status, c.sync_delivered));
    EXPECT_EQ(status_member("daemon"), daemon_object(c.daemon, c.other_device ? kOtherDevice : ""));
    EXPECT_EQ(logged_containing(kMismatch, lines_before), c.other_device);
    if (c.other_device) {
      EXPECT_TRUE(logged("ERROR vorn_desktop_lib::session: DEVICE ID MISMATCH: the shell computed " +
                         home.device().device_id +
                         " but the daemon computed ANOTHERDEVICEIDXXXXXXXXXXX; the two fingerprints must agree "
                         "(packages/vornd/src/device vs src/device) or the cloud sees two devices"));
    }
    EXPECT_FALSE(adopt(HandoverSession::none, status, c.sync_delivered)) << "the mark was cleared";
  }
}

TEST_F(Adoption, a_mark_of_another_epoch_changes_nothing) {
  home.install(password_session());
  // The mark is for the epoch after the connection's own. Even a handed_over result must then
  // leave both the status and the stored refresh token alone, because it speaks of a different
  // connection.
  home.manager().arm_adoption(taken.epoch + 1);
  const std::string before = status_member("daemon");
  EXPECT_FALSE(adopt(HandoverSession::handed_over, matching(), true));
  EXPECT_EQ(status_member("daemon"), before);
  EXPECT_EQ(home.stored()->daemon_refresh, vorn::SecretText(kDaemonRefresh));
}

TEST_F(Adoption, handed_over_drops_the_daemon_refresh_token_and_clears_the_blocker) {
  home.install(password_session());
  // The blocker is set first so that the null found after the adoption shows it was cleared, and
  // not that it was never there.
  home.manager().set_handover_blocker(session::HandoverBlocker::KeyConflict);
  home.manager().arm_adoption(taken.epoch);
  EXPECT_TRUE(adopt(HandoverSession::handed_over, matching(), true));
  EXPECT_EQ(status_member("daemon"), daemon_object({true, true, true, "handed_over"}));
  EXPECT_EQ(status_member("handover_blocker"), "null");
  ASSERT_TRUE(home.stored());
  // The token has to go from session.bin and from the session in memory; a copy left in either
  // place could be delivered again.
  EXPECT_FALSE(home.stored()->daemon_refresh);
  EXPECT_FALSE(home.manager().lock_state()->session->daemon_refresh);
  EXPECT_FALSE(adopt(HandoverSession::handed_over, matching(), true)) << "the same call again";
}

TEST_F(Adoption, a_failed_store_of_a_native_session_latches_the_failure_and_resets_the_hand_over) {
  cloud::SessionFile native = home.session();
  // The session is given a refresh token so that the adoption has something to drop and must write
  // session.bin.
  native.daemon_refresh = vorn::SecretText(kDaemonRefresh);
  home.install(native);
  home.manager().arm_adoption(taken.epoch);
  // The failure is limited to session.bin and set after the install, so it is the adoption's own
  // write that meets it.
  home.ops->fail_only = "session.bin";
  home.ops->fail_write = "the disk is full";
  EXPECT_FALSE(adopt(HandoverSession::handed_over, matching(), true));
  EXPECT_TRUE(logged_containing("ERROR vorn_desktop_lib::session: cannot persist daemon session adoption: "));
  EXPECT_TRUE(logged_containing("the disk is full"));
  EXPECT_TRUE(home.manager().persistence_failed().load());
  // Though handed_over was asked for, the status falls back to none: a hand-over that could not be
  // stored must not be reported as done.
  EXPECT_EQ(*vorn::json::parse_json_value(status_member("daemon"))->find("session")->as_text(), "none");
}

}  // namespace
