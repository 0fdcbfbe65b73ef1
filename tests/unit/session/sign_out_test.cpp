// The sign-out's session side against the account-service stand-in, which verifies
// every device proof with the fixture identity's keys: the browser session's
// revocation stored and resent unchanged until a 204, the stored
// state re-read first after a failed store, a password session's two tokens, the
// local sign-out's daemon debt and failed fence renewal, the command-line logout's
// sign-out and its marker. Each case has a home of its own and a manager that has
// loaded nothing yet, so the logout loads the identity itself.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "capture_log.hpp"
#include "refresh_home.hpp"
#include "session/install_file.hpp"
#include "session/markers.hpp"
#include "session/sign_out.hpp"

namespace vorn::desktop::session {
namespace {

using namespace test;

// Differs from the session's own refresh token, so that the two revocations of a password session
// can be told apart.
constexpr std::string_view kDaemonRefresh = "ZGFlbW9uLXJlZnJlc2gtdG9rZW4tb2YtMzItYnl0ZXM";

// SessionManager::sign_out with `operations` held, as its callers hold it.
asio::awaitable<void> sign_out_held(SessionManager& manager) {
  auto locking = manager.operations().lock();
  // The named lock lives until the coroutine ends and so covers the whole sign-out; an unnamed
  // result would be released at the end of this statement.
  const auto held = co_await std::move(locking);
  auto signing_out = manager.sign_out();
  co_await std::move(signing_out);
}

std::string header(const vorn::test::RecordedRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (key == name) return value;
  }
  return "<none>";
}

bool has_header(const vorn::test::RecordedRequest& request, std::string_view name) {
  return header(request, name) != "<none>";
}

// The plaintext of the secret-store file `name`; none when missing or unreadable.
std::optional<std::string> stored_text(const std::filesystem::path& folder, std::string_view name) {
  const auto read = device::read_secret_store_file(folder, name, false);
  if (!read || !*read) return std::nullopt;
  return std::string((*read)->view());
}

// A view over the caller's characters, not a copy: the text has to outlive the call that uses the
// span.
std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

std::string install_epoch(const std::filesystem::path& store) {
  const InstallFileRead read = read_install_file(store);
  return read && *read ? std::string((*read)->authority_epoch.view()) : "<none>";
}

// A record without a native grant, which sends the sign-out down the password path. It carries two
// refresh tokens, the session's and the daemon's, and both have to be revoked.
cloud::SessionFile password_session() {
  cloud::SessionFile session;
  session.v = 1;
  session.email = "ann@example.com";
  session.refresh = SecretText(fixture::kSessionRefresh);
  session.daemon_refresh = SecretText(kDaemonRefresh);
  session.workspace = cloud::WorkspaceRef{std::string(fixture::kSessionWorkspaceId), "Studio"};
  session.signed_in_at = "2026-12-19T08:00:00Z";
  return session;
}

// Sets the answer for the native logout from now on; a second call replaces the first, which is
// how a test moves from a refusal to a 204.
void script_logout(RefreshHome& home, unsigned status, std::string body = "") {
  home.server.script("POST", std::string(kNativeLogoutPath), {ScriptedReply::Kind::Answer, status, {}, std::move(body)});
}

// The revocation is stored before it is sent, and a refusal leaves it there with the session and a
// sign-out owed. The next attempt sends the stored body and the same logout id, with a new device
// proof. Only the 204 removes the session and its file, and it leaves the daemon's logout owed, in
// memory and as a marker.
TEST(SignOut, a_refused_native_logout_is_resent_unchanged_until_a_204) {
  RefreshHome home;
  ASSERT_TRUE(home.server.ready());
  SessionManager& manager = home.manager();
  ASSERT_EQ(manager.identity().current().identity(), nullptr) << "nothing loaded the identity yet";
  home.install(home.session());

  script_logout(home, 503, R"({"error":"unavailable","message":"try later"})");
  run_task(sign_out_held(manager));
  {
    const auto state = manager.lock_state();
    const SessionStatus status = manager.status_snapshot(*state);
    EXPECT_FALSE(status.online);
    EXPECT_EQ(status.last_error, "auth.native.unavailable");
    EXPECT_TRUE(state->signout_owed);
    ASSERT_TRUE(state->session);
  }
  const auto stored = home.stored();
  ASSERT_TRUE(stored && stored->native && stored->native->revocation);
  EXPECT_TRUE(stored->principal_pending);
  // Copied while session.bin still exists, as the second attempt deletes it. Both requests are
  // compared with this copy.
  const cloud::NativeRevocation revocation = *stored->native->revocation;
  EXPECT_EQ(revocation.request.grant_id.view(), fixture::kSessionShellGrantId);
  EXPECT_EQ(revocation.request.refresh.view(), fixture::kSessionRefresh);
  EXPECT_EQ(revocation.request.logout_id.view().size(), 36U);
  EXPECT_NE(install_epoch(home.store()), kEpoch) << "the session's fence renewed";

  // The next attempt: a 204 (HTTP gives it no body) signs out.
  script_logout(home, 204);
  run_task(sign_out_held(manager));
  const auto requests = home.server.requests();
  ASSERT_EQ(requests.size(), 2U);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, kNativeLogoutPath);
    EXPECT_EQ(request.proof_fault, "");
    EXPECT_EQ(request.body, revocation.body.view()) << "the stored body, byte for byte";
    // The idempotency key is the stored logout id, so it stays the same across attempts just as
    // the body does.
    EXPECT_EQ(header(request, "idempotency-key"), revocation.request.logout_id.view());
  }
  EXPECT_NE(header(requests[0], "x-vorn-device-proof"), header(requests[1], "x-vorn-device-proof"))
      << "a fresh stamp for every attempt";
  EXPECT_FALSE(manager.has_session());
  EXPECT_FALSE(std::filesystem::exists(home.store() / "session.bin"));
  EXPECT_FALSE(manager.lock_state()->signout_owed);
  EXPECT_EQ(stored_text(home.store(), kDaemonLogoutMarkerFileName), "1");
  EXPECT_TRUE(manager.lock_state()->daemon_logout_owed);
  EXPECT_NE(manager.identity().current().identity(), nullptr) << "loaded on demand";
}

TEST(SignOut, a_failed_store_is_mended_from_session_bin_before_the_logout) {
  RefreshHome home;
  ASSERT_TRUE(home.server.ready());
  SessionManager& manager = home.manager();
  home.install(home.session());
  // Memory went ahead of the store, which then failed.
  manager.lock_state()->session->email = "memory@example.com";
  manager.persistence_failed().store(true);
  manager.lock_state()->fence_bump_failed = true;
  manager.lock_state()->session_unreadable = true;

  // A refusal keeps the session in place, so that the mended record can be looked at; a 204 would
  // have dropped it.
  script_logout(home, 503);
  run_task(sign_out_held(manager));
  {
    const auto state = manager.lock_state();
    EXPECT_FALSE(manager.persistence_failed().load());
    EXPECT_FALSE(state->fence_bump_failed);
    EXPECT_FALSE(state->session_unreadable);
    EXPECT_TRUE(state->signout_owed);
    ASSERT_TRUE(state->session);
    EXPECT_EQ(state->session->email, fixture::kSessionEmail) << "the stored record is the session now";
    EXPECT_TRUE(state->session->principal_pending);
  }
  ASSERT_TRUE(home.stored());
  EXPECT_TRUE(home.stored()->principal_pending);
  EXPECT_EQ(home.stored()->email, fixture::kSessionEmail);
  const auto requests = home.server.requests();
  ASSERT_EQ(requests.size(), 1U) << "then the logout";
  EXPECT_EQ(requests[0].proof_fault, "");
}

// When the record cannot be read again, the sign-out gives up before it does anything else: no
// request, no sign-out owed, no new epoch, and the failure flag stays set for a later attempt.
TEST(SignOut, a_session_bin_that_does_not_parse_stops_the_sign_out) {
  RefreshHome home;
  ASSERT_TRUE(home.server.ready());
  SessionManager& manager = home.manager();
  home.install(home.session());
  // JSON cut off in the middle. It is written through the secret store, so the file itself opens
  // and only the parsing fails.
  const std::string damaged = R"({"v":2,"native":)";
  ASSERT_TRUE(device::write_secret_store_file(manager.secret_store(), "session.bin", bytes_of(damaged)));
  manager.persistence_failed().store(true);
  script_logout(home, 204);

  run_task(sign_out_held(manager));
  EXPECT_TRUE(home.server.requests().empty());
  EXPECT_TRUE(manager.persistence_failed().load());
  EXPECT_FALSE(manager.lock_state()->signout_owed);
  EXPECT_TRUE(manager.has_session());
  EXPECT_EQ(install_epoch(home.store()), kEpoch);
}

// The native logout needs the install file first. With that unreadable it ends as unavailable and
// leaves no revocation in session.bin, so there is nothing half begun to resume.
TEST(SignOut, an_unreadable_install_file_fails_the_native_logout_before_anything_is_stored_or_sent) {
  RefreshHome home;
  ASSERT_TRUE(home.server.ready());
  SessionManager& manager = home.manager();
  home.install(home.session());
  // Overwritten after the install, which needs a readable record.
  write_text(home.store() / kInstallFileName, "not a protected record");
  script_logout(home, 204);
  // Starts from online, so that the later false can only come from the sign-out.
  manager.set_online(true, std::nullopt);

  run_task(sign_out_held(manager));
  EXPECT_TRUE(home.server.requests().empty());
  EXPECT_FALSE(manager.lock_state()->online);
  EXPECT_EQ(manager.lock_state()->last_error, "auth.native.unavailable");
  EXPECT_FALSE(manager.lock_state()->signout_owed);
  ASSERT_TRUE(home.stored());
  EXPECT_FALSE(home.stored()->native->revocation);
}

// Unlike the native logout, a password session does not wait for a good answer: each token is
// tried once, a 500 is only logged at debug level, and the session and its file go all the same.
TEST(SignOut, a_password_session_revokes_both_tokens_and_is_dropped_whatever_the_answers) {
  RefreshHome home;
  ASSERT_TRUE(home.server.ready());
  CapturedLog log;
  // The lines counted below are debug lines, which must be asked for before the sign-out runs.
  log.include_debug();
  home.install(password_session());
  home.server.script("POST", std::string(kCloudLogoutPath), {ScriptedReply::Kind::Answer, 500, {}, ""});

  run_task(sign_out_held(home.manager()));
  const auto requests = home.server.requests();
  ASSERT_EQ(requests.size(), 2U);
  // In the order they are sent: the session's token first, then the daemon's. The token travels in
  // the body alone, without an authorization header.
  const std::string tokens[] = {std::string(fixture::kSessionRefresh), std::string(kDaemonRefresh)};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(requests[i].method, "POST");
    EXPECT_EQ(requests[i].target, kCloudLogoutPath);
    EXPECT_EQ(requests[i].body, R"({"refresh":")" + tokens[i] + R"("})");
    EXPECT_FALSE(has_header(requests[i], "authorization"));
  }
  // One line is expected for each refused token. Other log lines may stand between them, so
  // matches are counted instead of comparing the whole log.
  std::size_t debug_lines = 0;
  for (const std::string& line : log.lines()) {
    if (line == "DEBUG vorn_desktop_lib: cloud logout failed (/v1/auth/logout answered 500 (http_500, HTTP 500)); "
                "discarding the session anyway") {
      ++debug_lines;
    }
  }
  EXPECT_EQ(debug_lines, 2U);
  EXPECT_FALSE(home.manager().has_session());
  EXPECT_FALSE(std::filesystem::exists(home.store() / "session.bin"));
}

// A local sign-out normally leaves the daemon's logout owed. It does not while the command-line
// logout runs its own sign-out, nor once the daemon's sign-out has been settled; the session is
// dropped in all three cases.
TEST(SignOut, the_local_sign_out_owes_the_daemon_only_outside_a_command_line_logout_and_a_settled_one) {
  struct Case {
    const char* name;
    bool cli_running;
    bool settled_epoch;
    bool marker;
  };
  const Case cases[] = {
      {"a plain local sign-out", false, false, true},
      {"during the command-line logout's sign-out", true, false, false},
      {"the daemon's sign-out settled", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefreshHome home;
    SessionManager& manager = home.manager();
    home.install(password_session());
    manager.cli_signout_running().store(c.cli_running);
    if (c.settled_epoch) manager.lock_state()->daemon_signed_out_epoch = 4;
    manager.lock_state()->last_refresh_at = "2026-12-19T08:00:00Z";

    sign_out_locally(manager);
    EXPECT_FALSE(manager.has_session());
    EXPECT_FALSE(manager.lock_state()->last_refresh_at);
    EXPECT_FALSE(std::filesystem::exists(home.store() / "session.bin"));
    // The marker on disk and the flag in memory must agree, since the marker is what a restarted
    // process would find.
    EXPECT_EQ(stored_text(home.store(), kDaemonLogoutMarkerFileName), c.marker ? std::optional<std::string>("1") : std::nullopt);
    EXPECT_EQ(manager.lock_state()->daemon_logout_owed, c.marker);
  }
}

// The fence is renewed before the session is dropped. When that fails, the record stays in memory
// and on disk, the sign-out is owed for another attempt, and the daemon is owed nothing because
// nothing has been signed out yet.
TEST(SignOut, the_local_sign_out_keeps_the_session_when_the_fence_cannot_be_renewed) {
  RefreshHome home;
  SessionManager& manager = home.manager();
  cloud::SessionFile session = password_session();
  session.principal_pending = true;  // a principal that is decided: pending
  home.install(session);
  write_text(home.store() / kInstallFileName, "not a protected record");

  sign_out_locally(manager);
  const auto state = manager.lock_state();
  EXPECT_TRUE(state->fence_bump_failed);
  EXPECT_TRUE(state->signout_owed);
  EXPECT_TRUE(state->session);
  EXPECT_FALSE(state->daemon_logout_owed);
  EXPECT_TRUE(std::filesystem::exists(home.store() / "session.bin"));
}

// The marker has to be stored before the sign-out begins. Without it the call fails with a 503 and
// no request is sent, though the 204 is ready, and the session remains. The debt is still kept in
// memory through cli_logout_signout_owed.
TEST(SignOut, the_command_line_logout_sign_out_fails_closed_when_its_marker_cannot_be_stored) {
  RefreshHome home;
  ASSERT_TRUE(home.server.ready());
  SessionManager& manager = home.manager();
  home.install(home.session());
  script_logout(home, 204);
  // Set after the install and limited to the marker's name, so that the other writes to the store
  // keep working and the failure can only come from the marker.
  home.ops->fail_write = "disk full";
  home.ops->fail_only = "cli-logout";
  CapturedLog log;

  const auto recorded = run_task(record_cli_logout_signout(manager));
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().code, "auth.native.unavailable");
  EXPECT_EQ(recorded.error().message, "Native session recovery is required.");
  EXPECT_EQ(recorded.error().status, 503);
  EXPECT_TRUE(manager.cli_logout_signout_owed().load());
  EXPECT_TRUE(home.server.requests().empty());
  EXPECT_TRUE(manager.has_session());
  EXPECT_FALSE(manager.lock_state()->signout_owed) << "nothing signed out";
  bool warned = false;
  for (const std::string& line : log.lines()) {
    // Only the beginning is matched, as the store's own error text follows it.
    warned |= line.starts_with("WARN  vorn_desktop_lib: cannot persist the command-line logout sign-out marker: ");
  }
  EXPECT_TRUE(warned);
  // The interface method gives the code.
  const auto settled = run_task(manager.record_cli_logout_signout());
  ASSERT_FALSE(settled);
  EXPECT_EQ(settled.error(), "auth.native.unavailable");
}

// On success the marker's whole life is over when the call returns: both command-line flags are
// false again and its file is gone. No daemon marker is written, because the sign-out ran as part
// of the command-line logout.
TEST(SignOut, the_command_line_logout_signs_a_password_session_out_without_owing_the_daemon) {
  RefreshHome home;
  ASSERT_TRUE(home.server.ready());
  SessionManager& manager = home.manager();
  home.install(password_session());
  home.server.script("POST", std::string(kCloudLogoutPath), {ScriptedReply::Kind::Answer, 204, {}, ""});

  const auto recorded = run_task(record_cli_logout_signout(manager));
  ASSERT_TRUE(recorded) << recorded.error().text();
  EXPECT_EQ(recorded->state, SessionState::signed_out);
  EXPECT_EQ(home.server.requests().size(), 2U);
  EXPECT_FALSE(manager.has_session());
  EXPECT_FALSE(manager.cli_signout_running().load());
  EXPECT_FALSE(manager.cli_logout_signout_owed().load());
  EXPECT_FALSE(std::filesystem::exists(home.store() / kCliLogoutMarkerFileName));
  EXPECT_FALSE(std::filesystem::exists(home.store() / kDaemonLogoutMarkerFileName));
  EXPECT_FALSE(manager.lock_state()->daemon_logout_owed);
}

// Presence errs on the side of owing a sign-out: only a missing file counts as absent, and
// anything that is there but cannot be read counts as present.
TEST(SignOut, the_command_line_logout_marker_is_present_unless_it_is_missing) {
  TempFolder folder;
  EXPECT_FALSE(cli_logout_marker_present(folder.path()));
  ASSERT_TRUE(device::write_secret_store_file(device::make_secret_store(folder.path()), kCliLogoutMarkerFileName,
                                              bytes_of("1")));
  EXPECT_TRUE(cli_logout_marker_present(folder.path()));
  // The file has to go first, as a folder cannot be created under a name that a file still holds.
  std::filesystem::remove(folder.path() / kCliLogoutMarkerFileName);
  std::filesystem::create_directory(folder.path() / kCliLogoutMarkerFileName);
  EXPECT_TRUE(cli_logout_marker_present(folder.path())) << "a folder in its place cannot be read";
}

}  // namespace
}  // namespace vorn::desktop::session
