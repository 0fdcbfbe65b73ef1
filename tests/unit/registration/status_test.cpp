// A home's status, stopping its daemon and its service advice, asked through the
// daemon test program run as "vornd" from signed payloads, of homes set up by it
// and of daemons it serves.

#include "runtime/status.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "daemon_homes.hpp"
#include "home/record_writer.hpp"
#include "home_probe_runner.hpp"
#include "registration_fixture.hpp"

namespace vorn::registration {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
constexpr const char* kRefused = "error: runtime registration unavailable";

// SetUp registers one home with a signed payload, and the tests then question it through `ask`.
// `serve` adds a live daemon for the same home and records its generation and port, from which the
// expected answers are built.
class Status : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon_release_key().ok());
    // Set-up must come first: it creates the home into which the token is written next.
    install_id = text_member(homes.setup(payload, home), "installId");
    ASSERT_FALSE(install_id.empty());
    ASSERT_TRUE(vorn::home::write_token_record(home.string(), std::string(64, 'a') + "\n"));  // the daemon's API token
  }

  [[nodiscard]] std::string argument(const fs::path& where) const { return R"({"home":")" + where.string() + R"("})"; }
  [[nodiscard]] std::string ask(const std::string& operation, const fs::path& where = {}) const {
    // An empty path stands for the fixture's own home, so most calls name only the operation.
    return homes.run(payload, operation, argument(where.empty() ? home : where));
  }

  // A daemon served on `host` ("none": prepared, never published), its prepare line
  // and its port read.
  std::unique_ptr<ChildProcess> serve(const std::string& host, const std::string& mode = {}) {
    std::vector<std::string> args{"serve", argument(home), host};
    if (!mode.empty()) args.push_back(mode);
    auto child = homes.start(payload, args);
    // The child prints its prepare line first and its port second, so the two reads must keep this
    // order. With "none" no port follows and the second read is skipped. A missing line leaves an
    // empty string, which callers check.
    generation = text_member(child->wait_for("").value_or(""), "generation");
    if (host != "none") port = child->wait_for("").value_or("");
    return child;
  }

  [[nodiscard]] std::string stopped_object() const {
    // The whole text is compared, so the members must appear in this order, and a stopped home
    // must give null for endpoint and generation instead of leaving them out.
    return R"({"canonicalHome":")" + home.string() + R"(","endpoint":null,"generation":null,"installId":")" +
           install_id + R"(","lifecycle":"desktop","state":"stopped"})";
  }

  // Sanitized daemons on a loaded machine take longer than the 3 s windows to be
  // identified and answer; no case here times those windows.
  ScopedEnv request_window_{"VORN_TEST_REQUEST_WINDOW_MS", "60000"};
  // Both windows are declared before `homes`, so they are set before any daemon can be started and
  // stay set until `homes` is gone.
  ScopedEnv peer_window_{"VORN_TEST_PEER_WINDOW_MS", "60000"};
  DaemonHomes homes{"vornd-status"};
  // A reference to a payload obtained from `homes`, so it has to be declared after it.
  PayloadFixture& payload = homes.payload("1.2.3");
  fs::path home = homes.temp.path() / "home";
  std::string install_id;
  std::string generation;
  std::string port;
};

TEST_F(Status, a_stopped_home_answers_its_registration_and_leaves_the_lock_free) {
  EXPECT_EQ(ask("runtimeStatus"), stopped_object());
  // A separate process tries the lock, which shows that the status call gave it up again.
  auto probe = start_home_probe("try-lock", home);
  EXPECT_EQ(probe->wait_for("").value_or(""), "locked");
  probe->wait_exit();
  // Stopping a home with no daemon counts as success, so a caller need not ask for the status
  // first.
  EXPECT_EQ(ask("runtimeStop"), R"({"stopped":true})");
}

TEST_F(Status, a_prepared_daemon_that_has_not_published_is_not_ready_and_cannot_be_stopped) {
  auto daemon = serve("none");
  ASSERT_FALSE(generation.empty());
  // Before publishing there is no endpoint or instance to describe, so the answer carries the
  // state alone. The stop fails and must leave the process untouched.
  EXPECT_EQ(ask("runtimeStatus"), R"({"state":"not_ready"})");
  EXPECT_THAT(ask("runtimeStop"), StartsWith("error: runtime unavailable"));
  EXPECT_TRUE(daemon->running());
}

TEST_F(Status, a_served_daemon_answers_its_instance_and_stops_once_its_process_has_ended) {
  // Both rounds use the same home, so the second also shows that a stopped home can be served
  // again.
  for (const std::string host : {"127.0.0.1", "::1"}) {
    auto daemon = serve(host);
    ASSERT_FALSE(port.empty()) << host;
    const std::string endpoint = host == "::1" ? "http://[::1]:" + port : "http://127.0.0.1:" + port;
    EXPECT_EQ(ask("runtimeStatus"), R"({"canonicalHome":")" + home.string() + R"(","endpoint":")" + endpoint +
                                        R"(","generation":")" + generation + R"(","installId":")" + install_id +
                                        R"(","lifecycle":"desktop","state":"running"})");
    EXPECT_EQ(ask("runtimeStop"), R"({"stopped":true})");
    // The answer came once the process had ended: it is gone without waiting.
    EXPECT_FALSE(daemon->running()) << host;
    EXPECT_EQ(ask("runtimeStatus"), stopped_object());
  }
}

TEST_F(Status, a_daemon_that_ignores_the_shutdown_is_left_running_after_twelve_seconds) {
  auto daemon = serve("127.0.0.1", "ignore-shutdown");
  ASSERT_FALSE(port.empty());
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_THAT(ask("runtimeStop"), StartsWith(kRefused));
  // Only the lower bound is checked, since a loaded machine may take longer. The daemon is given
  // the full twelve seconds, then the call is refused without killing it.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::seconds(12));
  EXPECT_TRUE(daemon->running());
  EXPECT_THAT(ask("runtimeStatus"), ::testing::HasSubstr(R"("state":"running")"));
}

TEST_F(Status, the_service_answers_its_state_and_five_steps_the_fourth_admitting_persistent_mode) {
  EXPECT_EQ(ask("runtimeServerStatus"), R"({"mode":"linux-dedicated-unit","state":"not_configured"})");
  const std::string answer = ask("runtimeServerInstructions");
  const auto value = json::parse_json_value(answer);
  ASSERT_TRUE(value) << answer;
  EXPECT_EQ(*value->find("mode")->as_text(), "linux-dedicated-unit");
  EXPECT_EQ(*value->find("state")->as_text(), "not_configured");
  const auto* steps = value->find("steps")->as_list();
  ASSERT_EQ(steps->size(), 5u);
  // Index 3 is the fourth step. It is compared with the shared constant, so the instructions and
  // the code that defines the step cannot drift apart.
  EXPECT_EQ(*(*steps)[3].as_text(), kPersistentModeStep);
  EXPECT_THAT(*(*steps)[4].as_text(), StartsWith("Use runtime status to confirm"));
  EXPECT_THAT(answer, StartsWith(R"({"mode":"linux-dedicated-unit","state":"not_configured","steps":[")"));

  // Configuring the service is the only change between the two status calls, so it accounts for
  // the move from not_configured to ready.
  homes.configure_service(payload, install_id, home);
  EXPECT_EQ(ask("runtimeServerStatus"), R"({"mode":"linux-dedicated-unit","state":"ready"})");
}

TEST_F(Status, a_home_the_registry_does_not_name_or_an_older_payload_is_refused_by_all_four) {
  // The registry entry names another home; the home keeps its own valid registration.
  const fs::path registry = homes.default_home / "local" / "runtime.json";
  const std::string original = read_text(registry);
  std::string entry = original;
  const std::string named = R"("home":")" + home.string() + R"(")";
  // Must hold before the replacement, because std::string::replace throws when given npos as its
  // position.
  ASSERT_NE(entry.find(named), std::string::npos);
  entry.replace(entry.find(named), named.size(), R"("home":")" + (homes.temp.path() / "other").string() + R"(")");
  write_text(registry, entry);
  const fs::path unregistered = homes.temp.path() / "unregistered";
  fs::create_directories(unregistered / "local");
  // The folders are made private so that the missing registration, not an open mode, is left as
  // the reason for refusal.
  fs::permissions(unregistered, fs::perms::owner_all);
  fs::permissions(unregistered / "local", fs::perms::owner_all);
  for (const char* operation : {"runtimeStatus", "runtimeStop", "runtimeServerStatus", "runtimeServerInstructions"}) {
    EXPECT_THAT(ask(operation), StartsWith(kRefused)) << operation;
    EXPECT_THAT(ask(operation, unregistered), StartsWith(kRefused)) << operation;
    // A home that is not text fails with a different message from a registration that does not
    // fit.
    EXPECT_THAT(homes.run(payload, operation, R"({"home":1})"), StartsWith("error: runtime unavailable")) << operation;
  }

  // The registry must name this home again before the upgrade, or the set-up below would meet two
  // copies that disagree.
  write_text(registry, original);
  PayloadFixture& newer = homes.payload("1.4.0");
  ASSERT_FALSE(text_member(homes.setup(newer, home), "installId").empty());
  // The home is now registered to 1.4.0, so asking through 1.3.9 is a downgrade. Even the
  // operations that only read must refuse it.
  PayloadFixture& older = homes.payload("1.3.9");
  for (const char* operation : {"runtimeStatus", "runtimeStop", "runtimeServerStatus", "runtimeServerInstructions"}) {
    EXPECT_THAT(homes.run(older, operation, argument(home)), ::testing::HasSubstr("class=runtime.downgrade_refused")) << operation;
  }
}

}  // namespace
}  // namespace vorn::registration
