// The desktop program as started with a password session in its device store and
// the daemon test program as the daemon it starts: the supervision's re-sync and the
// "daemon:status" events run session rounds, each reading the daemon's session
// state once it runs, and the program ends cleanly.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "account_server.hpp"
#include "child_process.hpp"
#include "cloud/session_file.hpp"
#include "daemon_homes.hpp"
#include "device/secret_store.hpp"
#include "json/reader.hpp"
#include "loopback_http.hpp"
#include "scoped_env.hpp"
#include "session_fixture.hpp"
#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
namespace fixture = vorn::desktop::test;

// A file that does not exist yet gives an empty list, because the stream that failed to open ends
// the loop at once. The test relies on this when it polls files the started programs have still to
// create.
std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The record's lines from the first daemon request on: "METHOD path" each.
std::vector<std::string> requests_of(const fs::path& record) {
  std::vector<std::string> found;
  for (const std::string& line : lines_of(record)) {
    // A line that does not parse, such as a last one caught half written, is skipped here. Each
    // call reads the record from its start, so the line counts on a later poll.
    const auto value = vorn::json::parse_json_value(line);
    const auto* path = value ? value->find("path") : nullptr;
    if (!path || !path->as_text()) continue;
    // A record line with method GET and path /v1/licence becomes "GET /v1/licence", the form the
    // test compares against.
    found.push_back(*value->find("method")->as_text() + " " + *path->as_text());
  }
  return found;
}

vorn::desktop::cloud::SessionFile password_session() {
  vorn::desktop::cloud::SessionFile file;
  file.v = 1;
  file.email = std::string(fixture::kSessionEmail);
  file.refresh = vorn::SecretText(fixture::kSessionRefresh);
  file.access = vorn::SecretText("stored-access");
  file.workspace = vorn::desktop::cloud::WorkspaceRef{std::string(fixture::kSessionWorkspaceId), "Team Blue"};
  file.signed_in_at = "2024-02-29T11:00:00Z";
  file.principal_user_id = std::string(fixture::kSessionAccountId);
  return file;
}

// Sets up the store, the payload and the daemon's scenario before the program starts, then learns
// what happened from two files that grow meanwhile: the status events and the daemon's request
// record.
TEST(SessionTaskProgram, the_re_sync_and_the_status_events_read_the_daemons_session_once_it_runs) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  TempFolder temp;
  const fs::path resources = temp.path() / "apps" / "vorn";
  const PayloadFixture payload(daemon_release_key(), VORN_DAEMON_TEST_PROGRAM, "0.3.21", resources);
  ASSERT_EQ(::chmod(resources.c_str(), 0700), 0);
  const fs::path state = temp.path() / "state";
  // The writer's protection key and the program's are one: both below this folder.
  const ScopedEnv state_home("XDG_STATE_HOME", state.c_str());
  // canonical() needs an existing path, so it resolves the temporary folder first and "vorn" is
  // added afterwards.
  const fs::path data_home = fs::canonical(temp.path()) / "vorn";
  const fs::path store = data_home / "device";
  fs::create_directories(store);
  // create_directories() leaves modes that depend on the umask, so both folders are set to
  // owner-only explicitly.
  fs::permissions(data_home, fs::perms::owner_all);
  fs::permissions(store, fs::perms::owner_all);
  const vorn::SecretBytes session = password_session().serialize();
  ASSERT_TRUE(vorn::desktop::device::write_secret_store_file(vorn::desktop::device::make_secret_store(store),
                                                             "session.bin", session.bytes()));

  const fs::path events_file = temp.path() / "events.jsonl";
  const fs::path record_file = temp.path() / "record.jsonl";
  // A daemon whose session names no device: each round only reads it.
  write_text(temp.path() / "scenario.json",
             R"({"plain":true,"token":"5f1d0c8e2b7a49e6a3c4d5e6f7a8b9c0","record":")" + record_file.string() +
                 R"(","routes":[{"method":"GET","path":"/v1/licence","status":200,"body":"{\"state\":\"active\",\"online\":true}"}]})");
  const std::uint16_t port = free_loopback_port();
  const vorn::test::AccountServer server;
  ASSERT_TRUE(server.ready());
  // Kept in the artifact folder rather than the temporary one, so it outlives the test.
  const fs::path stderr_file = fs::path(VORN_ARTIFACT_DIR) / "session_task_program.stderr.txt";
  // The release key passed here is the public half of the one the payload was made with, and
  // XDG_STATE_HOME repeats the value set above for this process.
  ChildProcess program(VORN_DESKTOP_PROGRAM, {},
                       {"HOME=" + (temp.path() / "user").string(), "XDG_DATA_HOME=" + (temp.path() / "data").string(),
                        "XDG_CONFIG_HOME=" + (temp.path() / "config").string(), "XDG_STATE_HOME=" + state.string(),
                        "XDG_CACHE_HOME=" + (temp.path() / "cache").string(), "VORN_HOME=" + data_home.string(),
                        "VORND_PORT=" + std::to_string(port),
                        "VORND_TEST_SCENARIO=" + (temp.path() / "scenario.json").string(),
                        "VORN_TEST_RUNTIME_RELEASE_KEY=" + daemon_release_key().public_key(),
                        "VORN_TEST_RESOURCE_DIR=" + resources.string(),
                        "VORN_TEST_STATUS_EVENTS=" + events_file.string(),
                        "VORN_TEST_ACCOUNT_SERVICE=" + server.origin(),
                        "VORN_TEST_ACCOUNT_CA=" + server.ca_file().string(), "ASAN_OPTIONS=detect_leaks=0"},
                       stderr_file, "/dev/null");
  ASSERT_TRUE(program.started());

  // "starting", then "running": its event's round and the start's re-sync each read
  // the daemon's session state.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  const auto reads = [&] {
    std::size_t n = 0;
    for (const std::string& request : requests_of(record_file)) n += request == "GET /v1/licence" ? 1 : 0;
    return n;
  };
  // Both counts must reach two: two events with one read still wait. The loop also stops when the
  // program ends, so an early exit fails in the checks below instead of using up the two minutes.
  while ((lines_of(events_file).size() < 2 || reads() < 2) && std::chrono::steady_clock::now() < deadline &&
         program.running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto events = lines_of(events_file);
  // Exactly two, so a further status change by now fails the test; stopping here also guards the
  // access to events[1].
  ASSERT_EQ(events.size(), 2U);
  EXPECT_TRUE(events[1].starts_with(R"({"state":"running")")) << events[1];
  // A lower bound, since more rounds may read the state again before the record is checked.
  EXPECT_GE(reads(), 2U) << read_text(data_home / "logs" / "desktop.log") << "\n" << read_text(record_file);
  for (const std::string& request : requests_of(record_file)) EXPECT_FALSE(request.starts_with("POST ")) << request;
  EXPECT_TRUE(server.requests().empty()) << "nothing minted for a daemon that names no device";

  program.signal(SIGTERM);
  // This is the raw wait status: 0 means a normal exit with code 0, while a death by SIGTERM
  // itself would give 15.
  EXPECT_EQ(program.wait_exit(), 0);
  // Read only after the exit, so that messages written during shutdown are included.
  const std::string errors = read_text(stderr_file);
  EXPECT_EQ(errors.find("internal error"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
}

}  // namespace
