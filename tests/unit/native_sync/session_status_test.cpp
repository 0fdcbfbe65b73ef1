// The session status as published over the application's event: the exact payload
// while signed out, a password session's members as its record and the manager's
// locked states change, the change key that decides whether anything is emitted,
// and the sign-in state following a sign-out before the session event.

#include <gtest/gtest.h>

#include <string>

#include "session/session_status.hpp"
#include "session_home.hpp"

namespace vorn::desktop::native_sync::test {
namespace {

// These tests write the session manager's locked state directly, then observe it in two ways. A
// snapshot turned to JSON shows each member as it stands, while publishing runs the change check
// and leaves its events with the fixture's listeners. The expected texts are compared byte for
// byte, so member order and explicit nulls are part of what is fixed. The record made here has no
// native part and no suspension, which makes it an active password session that each test then
// alters.
cloud::SessionFile password_session() {
  cloud::SessionFile session;
  session.v = 1;
  session.email = "ana@vorn.example";
  session.refresh = SecretText("refresh-token");
  session.workspace = cloud::WorkspaceRef{"2f0c4b8e-5a61-4d3e-9b7a-1c8d2e4f6a0b", "Studio"};
  session.signed_in_at = "2026-12-19T08:00:00Z";
  return session;
}

class SessionStatusTest : public SessionHome {
 protected:
  // Takes the snapshot under the state lock, which status_snapshot's argument needs, and bypasses
  // the change check. Callers let go of their own hold on the state first, because this locks it
  // again.
  std::string snapshot_json() {
    auto state = manager->lock_state();
    return session::serialize_session_status(manager->status_snapshot(*state));
  }
  // Reaches the manager through the app handle it was registered with. The tests read the recorded
  // events straight afterwards, so they rely on delivery being finished when this returns.
  void publish() { session::SessionManager::publish_status(app); }
};

// With no session record the session members are written as null instead of being left out, and
// checked is true.
TEST_F(SessionStatusTest, signed_out_with_nothing_loaded_is_published_exactly) {
  publish();
  const auto payloads = session_payloads();
  ASSERT_EQ(payloads.size(), 1U);
  EXPECT_EQ(payloads[0],
            R"({"state":"signed_out","device_id":null,"sign_pub":null,"workspace":null,"email":null,)"
            R"("session_kind":null,"online":false,"last_refresh_at":null,"last_error":null,"checked":true,)"
            R"("sync_vault":{"state":"locked","reason":"sync.vault_not_loaded"},)"
            R"("daemon":{"session":"none","device_id_match":null,"daemon_device_id":null,"grant_ready":false,)"
            R"("sync_ready":false,"generation":null},"handover_blocker":null,"cloud_url":"https://127.0.0.1:8443"})");
  // The change key is a shorter array than the payload: online, last_refresh_at, handover_blocker,
  // cloud_url and the device's own members are absent. Its four nulls stand for workspace, email,
  // last_error and session kind, each of which has a row in the change test below.
  EXPECT_EQ(*manager->lock_state()->last_published_status,
            R"(["signed_out",null,null,{"session":"none","device_id_match":null,"daemon_device_id":null,)"
            R"("grant_ready":false,"sync_ready":false,"generation":null},)"
            R"({"state":"locked","reason":"sync.vault_not_loaded"},null,null,true])");
}

TEST_F(SessionStatusTest, a_password_session_reports_its_record_and_the_managers_states) {
  const std::string device_id = load_identity();
  ASSERT_FALSE(device_id.empty());
  manager->lock_state()->session = password_session();
  // The expected key is computed from the loaded identity, so the identity has to exist before
  // this line.
  const std::string sign_pub =
      device::base64_padded(manager->identity().current().identity()->keys.sign_public());
  // 44 characters are eleven groups of four, which is what padded base64 gives for 32 bytes.
  ASSERT_EQ(sign_pub.size(), 44U);

  // Ends just before sync_vault. In contrast to the signed-out payload, checked is false here
  // until the state's flag is set.
  const std::string head = R"({"state":"active","device_id":")" + device_id + R"(","sign_pub":")" + sign_pub +
                           R"(","workspace":{"id":"2f0c4b8e-5a61-4d3e-9b7a-1c8d2e4f6a0b","name":"Studio"},)"
                           R"("email":"ana@vorn.example","session_kind":"password","online":false,)"
                           R"("last_refresh_at":null,"last_error":null,"checked":false,)";
  EXPECT_EQ(snapshot_json(),
            head + R"("sync_vault":{"state":"locked","reason":"sync.vault_not_loaded"},)"
                   R"("daemon":{"session":"none","device_id_match":null,"daemon_device_id":null,)"
                   R"("grant_ready":false,"sync_ready":false,"generation":null},"handover_blocker":null,)"
                   R"("cloud_url":"https://127.0.0.1:8443"})");

  // The presence of suspended_at alone turns the state to suspended. It is cleared again because
  // the full payload compared further down expects an active session.
  manager->lock_state()->session->suspended_at = "2026-12-19T09:00:00Z";
  EXPECT_TRUE(snapshot_json().starts_with(R"({"state":"suspended",)"));
  manager->lock_state()->session->suspended_at.reset();

  // Once the vault is loaded, its object is only {"state":"ready"}; the reason member disappears
  // with the locked state.
  ASSERT_TRUE(session::sync_vault_load(*manager->sync_vault()));
  manager->set_handover_blocker(session::HandoverBlocker::KeyConflict);
  {
    // The braces end the hold on the state before snapshot_json locks it again.
    auto state = manager->lock_state();
    state->online = true;
    state->checked = true;
    state->last_refresh_at = "2026-12-19T08:30:00Z";
    state->last_error = "workspace.reconciliation_required";
    // Only the name is dropped: the workspace stays an object with its id, and the name is written
    // as null.
    state->session->workspace->name.reset();
    // The values are positional, in the order the daemon object is written: session,
    // device_id_match, daemon_device_id, grant_ready, sync_ready, generation.
    state->handover = session::DaemonHandoverState{session::HandoverSession::handed_over, true, device_id, true,
                                                   true, 7};
  }
  EXPECT_EQ(snapshot_json(),
            R"({"state":"active","device_id":")" + device_id + R"(","sign_pub":")" + sign_pub +
                R"(","workspace":{"id":"2f0c4b8e-5a61-4d3e-9b7a-1c8d2e4f6a0b","name":null},)"
                R"("email":"ana@vorn.example","session_kind":"password","online":true,)"
                R"("last_refresh_at":"2026-12-19T08:30:00Z","last_error":"workspace.reconciliation_required",)"
                R"("checked":true,"sync_vault":{"state":"ready"},)"
                R"("daemon":{"session":"handed_over","device_id_match":true,"daemon_device_id":")" +
                device_id +
                R"(","grant_ready":true,"sync_ready":true,"generation":7},"handover_blocker":"key_conflict",)"
                R"("cloud_url":"https://127.0.0.1:8443"})");

  // A missing hand-over record is written as the same default daemon object as before, not as
  // null, and the blocker is still reported because it is held apart from that record.
  manager->set_handover_blocker(session::HandoverBlocker::DaemonUpdateRequired);
  manager->lock_state()->handover.reset();
  const std::string tail = snapshot_json();
  EXPECT_NE(tail.find(R"("daemon":{"session":"none","device_id_match":null,"daemon_device_id":null,)"
                      R"("grant_ready":false,"sync_ready":false,"generation":null},)"
                      R"("handover_blocker":"daemon_update_required",)"),
            std::string::npos)
      << tail;
}

// The native part decides the kind, not the version: the last row of the change table below adds
// it to a version 1 record and the key changes.
TEST_F(SessionStatusTest, a_native_part_makes_the_session_a_browser_one) {
  auto session = password_session();
  session.v = 2;
  session.native.emplace();
  manager->lock_state()->session = std::move(session);
  EXPECT_NE(snapshot_json().find(R"("session_kind":"browser")"), std::string::npos);
}

TEST_F(SessionStatusTest, only_a_change_of_the_change_key_is_published) {
  manager->lock_state()->session = password_session();
  publish();
  // The key equals the one kept from the first call, so no second event is emitted.
  publish();
  EXPECT_EQ(session_payloads().size(), 1U) << "nothing changed";

  {
    auto state = manager->lock_state();
    state->online = true;
    state->last_refresh_at = "2026-12-19T08:30:00Z";
  }
  publish();
  EXPECT_EQ(session_payloads().size(), 1U) << "online and last_refresh_at alone";
  // The blocker is not part of the key either. Like the two members above, it reaches the page
  // only with the next event that another member causes.
  manager->set_handover_blocker(session::HandoverBlocker::KeyConflict);
  publish();
  EXPECT_EQ(session_payloads().size(), 1U) << "the blocker alone";

  manager->lock_state()->last_error = "workspace.reconciliation_required";
  publish();
  const auto payloads = session_payloads();
  ASSERT_EQ(payloads.size(), 2U) << "last_error";
  EXPECT_NE(payloads[1].find(R"("online":true,"last_refresh_at":"2026-12-19T08:30:00Z",)"
                             R"("last_error":"workspace.reconciliation_required")"),
            std::string::npos)
      << "the payload is the whole status now: " << payloads[1];
  EXPECT_NE(payloads[1].find(R"("handover_blocker":"key_conflict")"), std::string::npos);

  // The rows build on one another: each changes one member of the key and leaves it changed, so
  // the next publish is compared with the key of the row before. The email and workspace rows need
  // the session record set at the start.
  const struct {
    const char* what;
    std::function<void()> change;
  } changes[] = {
      {"sync vault", [&] { ASSERT_TRUE(session::sync_vault_load(*manager->sync_vault())); }},
      {"daemon", [&] { manager->lock_state()->handover->grant_ready = true; }},
      {"email", [&] { manager->lock_state()->session->email = "bo@vorn.example"; }},
      {"workspace", [&] { manager->lock_state()->session->workspace->name = "Atelier"; }},
      {"checked", [&] { manager->lock_state()->checked = true; }},
      {"state", [&] { manager->lock_state()->session->suspended_at = "2026-12-19T09:00:00Z"; }},
      {"session kind", [&] { manager->lock_state()->session->native.emplace(); }},
  };
  // Two events are already recorded, so the seven rows take the count from 3 to 9. A row that
  // emitted nothing, or twice, would fail under its own name.
  std::size_t expected = 2;
  for (const auto& c : changes) {
    c.change();
    publish();
    EXPECT_EQ(session_payloads().size(), ++expected) << c.what;
  }
}

// The manager has no session while the sign-in state still says signed in. The fixture registers
// that same sign-in object as the session::SigninStatusReset, which lets publishing put it back to
// idle.
TEST_F(SessionStatusTest, a_signed_in_status_left_after_sign_out_is_reset_before_the_session_event) {
  const std::uint64_t attempt = signin->begin_attempt();
  signin::SigninStatus signed_in;
  signed_in.status = signin::SigninStatusKind::SignedIn;
  // The status is set under the attempt's number, so it has to come between beginning and
  // finishing that attempt.
  signin->set_status(attempt, signed_in);
  signin->finish_attempt(attempt);

  publish();
  const auto events = heard();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].event, "browser-auth:changed");
  EXPECT_EQ(events[0].payload, signin::serialize_signin_status(signin::SigninStatus{}));
  EXPECT_EQ(events[1].event, "session:changed");
  EXPECT_EQ(signin->status().status, signin::SigninStatusKind::Idle);
}

// The record must be sync ready and carry exactly the generation asked for. With 12 recorded,
// asking for 12 succeeds and asking for 13 fails; a record without a generation matches nothing.
TEST_F(SessionStatusTest, the_vault_counts_as_synced_only_for_the_recorded_generation) {
  constexpr std::uint64_t kEpoch = 12;
  const struct {
    const char* what;
    std::optional<session::DaemonHandoverState> handover;
    std::uint64_t asked;
    bool ready;
  } cases[] = {
      {"that generation", handover_of(session::HandoverSession::handed_over, true, kEpoch), kEpoch, true},
      {"the next generation", handover_of(session::HandoverSession::handed_over, true, kEpoch), kEpoch + 1, false},
      {"no generation", handover_of(session::HandoverSession::handed_over, true, std::nullopt), kEpoch, false},
      {"not sync ready", handover_of(session::HandoverSession::handed_over, false, kEpoch), kEpoch, false},
      {"no hand-over record", std::nullopt, kEpoch, false},
  };
  for (const auto& c : cases) {
    // Each row replaces the whole record, so no row depends on the one before.
    manager->lock_state()->handover = c.handover;
    EXPECT_EQ(manager->sync_ready_for(c.asked), c.ready) << c.what;
  }
}

}  // namespace
}  // namespace vorn::desktop::native_sync::test
