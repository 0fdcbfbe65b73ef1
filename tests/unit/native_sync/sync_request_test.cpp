// The native sync request against the daemon test program run as the Supervisor's
// tracked child: the session task's step, as the test environment scripts it,
// records the vault for the connection's credential epoch (or nothing); the daemon
// answers POST /v1/sync/keys/recover as each row scripts it; the record file shows
// what reached the daemon, and the body's own buffer is seen wiped at its release.

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_client.hpp"
#include "json/writer.hpp"
#include "native_sync/sync_request.hpp"
#include "recorded_requests.hpp"
#include "secret_releases.hpp"
#include "session_app.hpp"
#include "start_fixture.hpp"

namespace vorn::desktop::native_sync::test {
namespace {

namespace fs = std::filesystem;

// Each test starts a scripted daemon, sets the session task's step and sends requests through the
// coroutine under test. The daemon's routes share one method and path, and marker files choose
// which of them answers. The credential epoch is known only once the daemon runs, so the step that
// records the vault for it is set after the start. Results are then checked from three sides: the
// value returned, the calls in the record file, and the release log for the body's buffer.
constexpr std::string_view kPath = "/v1/sync/keys/recover";
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kState =
    R"({"workspace_id":"w","state":"ready","active_key_version":7,"missing_versions":[],"unconfirmed_versions":[8]})";
// Differs from the state above only by an unknown member, so a refusal can only come from that
// member.
constexpr std::string_view kStateWithExtra =
    R"({"workspace_id":"w","state":"ready","active_key_version":7,"missing_versions":[],"unconfirmed_versions":[8],"extra":1})";

struct Row {
  const char* name;
  unsigned status;
  std::string body;
  Result<SyncKeyState, NativeSyncError> want;
};

// The status is the one the error itself carries, which need not be the daemon's: an answer of 201
// is expected as an error with status 500.
Result<SyncKeyState, NativeSyncError> failed(const char* code, std::string message, std::uint16_t status) {
  return fail(NativeSyncError{code, std::move(message), status});
}

// Turns a text into a quoted JSON string, so a body that is itself JSON can be placed inside the
// scenario with its quotes escaped.
std::string json_text(std::string_view text) { return json::to_compact_text(json::JsonValue(std::string(text))); }

class NativeSyncRequest : public StartFixture {
 protected:
  NativeSyncRequest() {
    write_text(data_home / "vornd.token", std::string(kToken));
    ::chmod((data_home / "vornd.token").c_str(), 0600);
    // The request is given only the app handle, so the Supervisor and the API client have to be
    // registered there before anything is sent.
    desktop.app.manage<daemon::Supervisor>(supervisor);
    desktop.app.manage(std::make_shared<api::ApiClient>());
  }

  // A daemon whose answer to the request is row i's once the file "row-i" exists.
  void start_daemon(const std::vector<Row>& rows) {
    std::string routes;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      routes += (i == 0 ? "" : ",") + std::string(R"({"method":"POST","path":")") + std::string(kPath) +
                R"(","status":)" + std::to_string(rows[i].status) + R"(,"body":)" + json_text(rows[i].body) +
                R"(,"if_exists":)" + json_text(row_file(i).string()) + "}";
    }
    scenario(R"(,"routes":[)" + routes + "]");
    ASSERT_EQ(start().state, daemon::DaemonState::running);
    auto connection = supervisor->connection_snapshot();
    ASSERT_TRUE(connection) << connection.error();
    // The step that records the vault must name this epoch; until here the member is 0.
    epoch_ = connection->epoch;
  }
  [[nodiscard]] fs::path row_file(std::size_t i) const { return temp.path() / ("row-" + std::to_string(i)); }

  // The request with `body`, its buffer noted.
  Result<SyncKeyState, NativeSyncError> send(std::string_view body) {
    SecretBytes secret(body);
    // Noted before the move, after which this object no longer owns the buffer. The later check
    // relies on the move passing the same buffer on instead of copying it.
    body_storage = secret.data();
    return desktop.run(send_native_sync_request(desktop.app, std::string(kPath), std::move(secret)));
  }

  SessionApp desktop;
  std::uint64_t epoch_ = 0;
  vorn::test::ReleaseLog releases;
  const unsigned char* body_storage = nullptr;
};

TEST_F(NativeSyncRequest, posts_on_the_vaults_connection_and_reads_only_a_200_state_and_the_outdated_code) {
  const SyncKeyState state{"w", SyncKeyStatus::ready, 7, {}, {8}};
  // The daemon's HTTP status appears only in the message.
  const auto rejected = [](unsigned status) {
    return failed("sync.native_recovery_failed",
                  "daemon rejected the native sync request (HTTP " + std::to_string(status) + ")", 500);
  };
  const auto outdated = failed("sync.recovery_outdated", "the current recovery code was rejected by the sync key", 400);
  // The first code found as a string decides. A numeric code is passed over and the error member
  // is read, but the string "other" ends the search although the error member holds the known
  // code. The 201 row carries the same valid body as the first row, so only its status can cause
  // the refusal.
  const std::vector<Row> rows = {
      {"a state", 200, R"({"key":)" + std::string(kState) + "}", state},
      {"a state with an extra key", 200, R"({"key":)" + std::string(kStateWithExtra) + "}",
       failed("sync.native_recovery_failed", "daemon returned an invalid public sync-key state", 500)},
      {"a valid state with 201", 201, R"({"key":)" + std::string(kState) + "}", rejected(201)},
      {"the top-level code", 400, R"({"code":"sync.recovery_invalid"})", outdated},
      {"the top-level error", 400, R"({"error":"sync.recovery_invalid"})", outdated},
      {"the error object's code", 400, R"({"error":{"code":"sync.recovery_invalid"}})", outdated},
      {"a numeric code is skipped", 400, R"({"code":5,"error":"sync.recovery_invalid"})", outdated},
      {"another top-level code", 400, R"({"code":"other","error":"sync.recovery_invalid"})", rejected(400)},
      {"a body that is no JSON", 500, "oops", rejected(500)},
  };
  start_daemon(rows);
  desktop.on_session_step(records_vault_for(epoch_, session::HandoverSession::handed_over));

  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    // The previous marker goes before the new one is written, so that one route at a time applies.
    if (i > 0) fs::remove(row_file(i - 1));
    write_text(row_file(i), "");
    // The row number makes every body different, so the recorded call can be matched to this
    // request.
    const std::string body = R"({"recovery_code":"row )" + std::to_string(i) + R"("})";
    const auto got = send(body);
    if (rows[i].want) {
      ASSERT_TRUE(got) << got.error().code << ": " << got.error().message;
      EXPECT_EQ(*got, *rows[i].want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), rows[i].want.error());
    }
    EXPECT_TRUE(vorn::test::ReleaseLog::wiped(body_storage)) << "the body at its release";
    const auto calls = recorded_calls(record_file, kPath);
    // The record file keeps growing over the rows, so i + 1 calls mean one call for each request
    // and no repeat after a refusal.
    ASSERT_EQ(calls.size(), i + 1);
    EXPECT_EQ(calls[i].method, "POST");
    EXPECT_EQ(calls[i].target, kPath);
    EXPECT_EQ(calls[i].body, body);
    EXPECT_EQ(calls[i].headers.find("Authorization")->second, "Bearer " + std::string(kToken));
  }
  // One step for each row shows that an earlier success is not taken as proof for a later request.
  EXPECT_EQ(desktop.env->session_task_steps(), rows.size()) << "the vault made sure of before every request";
}

TEST_F(NativeSyncRequest, a_daemon_without_the_vault_gets_no_request) {
  start_daemon({{"a state", 200, R"({"key":)" + std::string(kState) + "}", {}}});
  // The marker exists, so the daemon would answer 200 if it were asked; the failure below cannot
  // come from a missing route.
  write_text(row_file(0), "");
  // The first step records nothing. The second loads the vault but records it for the next epoch,
  // so a daemon at epoch 4 would find a record for 5, which does not count for its connection.
  for (const auto& step : std::vector<std::function<void(session::SessionManager&)>>{
           [](session::SessionManager&) {},
           records_vault_for(epoch_ + 1, session::HandoverSession::handed_over)}) {
    desktop.on_session_step(step);
    const auto got = send(R"({"recovery_code":"unsent"})");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), (NativeSyncError{"sync.native_recovery_failed",
                                            "the daemon did not accept the protected sync vault", 500}));
    // The body has to be wiped on this early way out as well, where it is never handed to the
    // daemon.
    EXPECT_TRUE(vorn::test::ReleaseLog::wiped(body_storage)) << "the unsent body at its release";
  }
  // Checked after both steps, so neither of them let a request through.
  EXPECT_TRUE(recorded_calls(record_file, kPath).empty());
}

}  // namespace
}  // namespace vorn::desktop::native_sync::test
