// The daemon test program started as the desktop starts its daemon: the set-up
// command line, then the daemon command line, on a home of the test's own; and a
// plain scenario that serves what it scripts without the bridge's code.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>

#include "client/discovery.hpp"
#include "client/request.hpp"
#include "daemon_homes.hpp"
#include "json/writer.hpp"
#include "records/handshake.hpp"
#include "loopback_http.hpp"
#include "scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A fixed value, so the handshake test can compare the nonce in the reply with the exact text it
// sent.
constexpr const char* kNonce = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";  // bytes 0..31

// A set-up run takes no port and is expected to end by itself, so callers wait for its exit code
// before they go on.
std::vector<std::string> setup_args(const fs::path& home) {
  return {"--runtime-setup", "--lifecycle", "desktop", "--home", home.string()};
}

// These are the same seven arguments, in the same order, that daemon_command builds for the
// desktop; a change to one command line belongs in the other too.
std::vector<std::string> daemon_args(const fs::path& home, std::uint16_t port) {
  return {"--home", home.string(), "--port", std::to_string(port), "--host", "127.0.0.1", "--quiet"};
}

// Gives -1 both when the child is still running after 120 seconds and when a signal ended it, so a
// crash or a hang can't pass for exit code 0.
int exit_code(ChildProcess& child) {
  const auto status = child.wait_exit(std::chrono::seconds(120));
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// Builds the whole health body with this child's pid, so an answer from another process that
// happens to hold the port fails the comparison.
std::string health_of(const ChildProcess& child) {
  return R"({"ok":true,"pid":)" + std::to_string(child.pid()) + R"(,"version":"0.3.21"})";
}

class DaemonProgram : public ::testing::Test {
 protected:
  // Declared first because the payload and the home below are both taken from it, and members are
  // initialised in declaration order.
  DaemonHomes homes{"vornd-command-lines"};
  PayloadFixture& payload = homes.payload("0.3.21");
  // Just a path: the fixture doesn't create the folder, and the plain scenario relies on that when
  // it checks that the home still doesn't exist.
  fs::path home = homes.temp.path() / "home";
};

TEST_F(DaemonProgram, set_up_then_serve_answers_health_handshake_and_a_shutdown_only_with_the_token) {
  // The set-up has to end with 0 before the daemon starts, since the daemon is then run on the
  // home it prepared.
  auto setup = homes.start(payload, setup_args(home));
  ASSERT_EQ(exit_code(*setup), 0);

  const std::uint16_t port = free_loopback_port();
  auto daemon = homes.start(payload, daemon_args(home, port));
  const auto health = wait_for_answer(port);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200u);
  EXPECT_EQ(health->body, health_of(*daemon));
  // Mode 0600 lets the owner read and write the pid file and gives group and others nothing.
  EXPECT_EQ(mode_of(home / "vornd.pid"), 0600u);
  EXPECT_THAT(read_text(home / "vornd.pid"), HasSubstr(R"("pid":)" + std::to_string(daemon->pid())));

  const auto handshake =
      http_call(port, "POST", "/v1/runtime/handshake", {{"Content-Type", "application/json"}},
                vorn::json::to_compact_text(vorn::records::handshake_request(kNonce)));
  ASSERT_TRUE(handshake);
  EXPECT_EQ(handshake->status, 200u);
  const auto greeting = vorn::records::Handshake::from_json(handshake->body);
  // On failure the raw body is printed, since a reply that doesn't parse leaves no field to
  // compare.
  ASSERT_TRUE(greeting) << handshake->body;
  EXPECT_EQ(greeting->nonce, kNonce);
  EXPECT_EQ(greeting->pid, static_cast<std::uint32_t>(daemon->pid()));
  EXPECT_EQ(greeting->app_version, "0.3.21");
  EXPECT_EQ(greeting->target, "linux-x64");
  {
    // The runtime's own client finds this daemon and accepts its handshake.
    const ScopedEnv window("VORN_TEST_REQUEST_WINDOW_MS", "60000");
    const ScopedEnv peer_window("VORN_TEST_PEER_WINDOW_MS", "60000");
    // Like the two windows above, the key is in this process's environment just until the block
    // ends, so the shutdown steps below run without it.
    const ScopedEnv key("VORN_TEST_RUNTIME_RELEASE_KEY", daemon_release_key().public_key().c_str());
    auto found = vorn::client::discover_runtime_instance(home.string());
    ASSERT_TRUE(found) << vorn::runtime::display_text(found.error());
    // The instance found is moved into the connection and can't be used afterwards; the three
    // seconds are an absolute deadline taken from the steady clock at this call.
    auto connection = vorn::client::open_runtime_connection(std::move(*found),
                                                            std::chrono::steady_clock::now() + std::chrono::seconds(3));
    ASSERT_TRUE(connection) << vorn::runtime::display_text(connection.error());
    const vorn::client::CancelHandle cancel;
    const auto accepted = vorn::client::perform_handshake(*connection, cancel.flag());
    ASSERT_TRUE(accepted) << vorn::runtime::display_text(accepted.error());
    EXPECT_EQ(accepted->pid, static_cast<std::uint32_t>(daemon->pid()));
  }

  const std::string token = read_text(home / "vornd.token");
  ASSERT_EQ(token.size(), 64u);
  // Three refusals: no Authorization header at all, a bearer token of the right length (64) but
  // the wrong content, and the right token without its "Bearer " prefix. The empty string stands
  // for the first case and makes the call send no headers.
  for (const auto& wrong : {std::string(), "Bearer " + std::string(64, '0'), token}) {
    const auto refused = http_call(port, "POST", "/v1/daemon/shutdown",
                                   wrong.empty() ? std::vector<std::pair<std::string, std::string>>{}
                                                 : std::vector<std::pair<std::string, std::string>>{
                                                       {"Authorization", wrong}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401u) << wrong;
  }
  // A refused request must leave the daemon running, otherwise the accepted shutdown below would
  // prove nothing.
  EXPECT_TRUE(daemon->running());
  const auto accepted = http_call(port, "POST", "/v1/daemon/shutdown", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 202u);
  EXPECT_EQ(accepted->body, R"({"stopping":0})");
  // The 202 comes while the daemon is still stopping, so the test waits here for the real end
  // before it starts another one on the same home.
  EXPECT_EQ(exit_code(*daemon), 0);

  // The lease and the home's lock went with it: the next daemon is admitted.
  const std::uint16_t next_port = free_loopback_port();
  // The same home with a new port and no second set-up run: what the first set-up registered is
  // still enough.
  auto next = homes.start(payload, daemon_args(home, next_port));
  const auto next_health = wait_for_answer(next_port);
  ASSERT_TRUE(next_health);
  EXPECT_EQ(next_health->body, health_of(*next));
  // exit_code gives -1 for a process killed by a signal, so the 0 below shows that the daemon
  // handles SIGTERM and leaves by a normal exit.
  next->signal(SIGTERM);
  EXPECT_EQ(exit_code(*next), 0);
}

TEST_F(DaemonProgram, set_up_exit_codes_tell_a_home_registered_elsewhere_from_other_refusals) {
  auto first = homes.start(payload, setup_args(home));
  ASSERT_EQ(exit_code(*first), 0);
  // The first home is already registered, so a valid but different home gets its own code, 6; the
  // relative path below gets the general refusal, 1.
  auto second = homes.start(payload, setup_args(homes.temp.path() / "other"));
  EXPECT_EQ(exit_code(*second), 6);
  auto relative = homes.start(payload, setup_args("relative/home"));
  EXPECT_EQ(exit_code(*relative), 1);
}

TEST_F(DaemonProgram, a_plain_scenario_answers_what_it_scripts_and_records_the_run) {
  const fs::path record = homes.temp.path() / "record.jsonl";
  const fs::path scenario = homes.temp.path() / "scenario.json";
  // The first route names GET, while the second names no method and is later called with POST. The
  // escaped quotes in its body are part of the scenario's JSON, so the client receives {"a":1}.
  write_text(scenario, R"({"plain":true,"record":")" + record.string() + R"(","stdout":["out line"],
    "routes":[{"method":"GET","path":"/v1/slow","status":503,"headers":[["x-vorn","1"]],"body":"busy","delay_ms":300},
              {"path":"/v1/chunked","body":"{\"a\":1}","chunked":true}]})");
  const std::uint16_t port = free_loopback_port();
  auto daemon = homes.start(payload, daemon_args(home, port),
                            {"VORND_TEST_SCENARIO=" + scenario.string(), "VORN_APP_VERSION=0.3.21"});
  EXPECT_EQ(daemon->wait_for("").value_or(""), "out line");
  ASSERT_TRUE(wait_for_answer(port));

  // Taken before the call, so the measured time includes the scripted 300 ms delay. The check is a
  // lower bound, which a slow machine can't break.
  const auto started = std::chrono::steady_clock::now();
  // The query isn't part of the route match: /v1/slow?x=1 is served by the route for /v1/slow.
  const auto slow = http_call(port, "GET", "/v1/slow?x=1");
  ASSERT_TRUE(slow);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  EXPECT_EQ(slow->status, 503u);
  EXPECT_EQ(slow->body, "busy");
  const auto chunked = http_call(port, "POST", "/v1/chunked", {}, "sent");
  ASSERT_TRUE(chunked);
  EXPECT_TRUE(chunked->chunked);
  EXPECT_EQ(chunked->body, R"({"a":1})");
  EXPECT_FALSE(fs::exists(home));  // no lease, no records

  const std::string recorded = read_text(record);
  // A variable the child didn't get is recorded as null, so this one text checks both the version
  // that was passed and the absence of the other three.
  EXPECT_THAT(recorded, HasSubstr(R"("env":{"VORND_SIDECAR_RESOURCES":null,"VORN_APP_VERSION":"0.3.21",)"
                                  R"("VORN_CRASH_REPORTS":null,"VORN_SENTRY_DSN_DAEMON":null})"));
  EXPECT_THAT(recorded, HasSubstr(R"({"args":["--home",")" + home.string() + R"(","--port",")"));
  EXPECT_THAT(recorded, HasSubstr(R"("body":"sent",)"));
  // The record keeps the path without its query and the target as it was requested.
  EXPECT_THAT(recorded, HasSubstr(R"("method":"GET","path":"/v1/slow","target":"/v1/slow?x=1"})"));
}

}  // namespace
