// The bridge module in the runtime host's place: the runtime-host stand-in (node
// copied as a signed payload's vornd, loading the built module from the payload)
// set up and run on a fresh home registered by the test.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "daemon_homes.hpp"
#include "json_member.hpp"
#include "notify_socket.hpp"
#include "runtime_host.hpp"
#include "scoped_env.hpp"
#include "sha256_hex.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
constexpr const char* kNonce = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";  // bytes 0..31

std::string quoted_path(const fs::path& path) { return std::regex_replace(path.string(), std::regex("[.]"), "\\."); }

struct HttpReply {
  int status = 0;
  std::string body;
};

// One request on a connection of its own to 127.0.0.1:port; the reply read to its end.
HttpReply http(std::uint16_t port, const std::string& method, const std::string& target, const std::string& body = {},
               const std::string& token = {}) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  HttpReply reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!token.empty()) request += "Authorization: Bearer " + token + "\r\n";
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)!::write(fd, request.data(), request.size());
    std::string raw;
    char chunk[4096];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) raw.append(chunk, static_cast<std::size_t>(n));
    if (raw.starts_with("HTTP/1.1 ")) reply.status = std::stoi(raw.substr(9, 3));
    if (const auto end = raw.find("\r\n\r\n"); end != std::string::npos) reply.body = raw.substr(end + 4);
  }
  ::close(fd);
  return reply;
}

// One line of the module's release log: the bytes a wiped release held, and
// whether its whole capacity read as zeros afterwards.
struct Release {
  std::size_t length = 0;
  std::string sha256;
  std::size_t capacity = 0;
  std::string state;
};

// The releases logged from line `from` on; `from` moves past them.
std::vector<Release> releases_since(const fs::path& log, std::size_t& from) {
  std::ifstream in(log);
  std::vector<Release> seen;
  std::size_t line = 0;
  for (Release r; in >> r.length >> r.sha256 >> r.capacity >> r.state; ++line) {
    if (line >= from) seen.push_back(r);
  }
  from = line;
  return seen;
}

// How many of them held exactly `bytes`.
std::size_t holding(const std::vector<Release>& releases, const std::string& bytes) {
  const std::string digest = sha256_hex(bytes);
  return static_cast<std::size_t>(std::ranges::count_if(
      releases, [&](const Release& r) { return r.length == bytes.size() && r.sha256 == digest; }));
}

// The outcome line of one bridge call sent to the served stand-in.
std::string ask(ChildProcess& child, const std::string& line) {
  EXPECT_TRUE(child.send(line));
  return child.wait_for("{").value_or("(no output)");
}

class RuntimeHost : public ::testing::Test {
 protected:
  // One payload for the suite: the tests only read it, and copying and hashing
  // node is the slow part of making one.
  static void SetUpTestSuite() {
    payload_ = std::make_unique<PayloadFixture>(daemon_release_key(), runtime_host_programs(), "0.3.21");
  }
  static void TearDownTestSuite() { payload_.reset(); }

  // The set-up run of the stand-in: its exit status and its one output line.
  std::pair<std::optional<int>, std::string> setup() {
    auto child = start({"--runtime-setup", "--lifecycle", "desktop", "--home", home.string()});
    auto line = child->wait_for("").value_or("(no output)");
    return {child->wait_exit(), line};
  }

  // The daemon run on any free port, once it is listening.
  std::unique_ptr<ChildProcess> serve(const std::vector<std::string>& env = {}) {
    auto child = start({"--home", home.string(), "--port", "0", "--host", "127.0.0.1", "--quiet"}, env);
    prepared = child->wait_for("").value_or("(no output)");
    const auto listening = child->wait_for("listening ");
    port = listening ? static_cast<std::uint16_t>(std::stoi(listening->substr(10))) : 0;
    return child;
  }

  std::unique_ptr<ChildProcess> start(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), runtime_host_script());
    const auto host_env = runtime_host_env();
    env.insert(env.end(), host_env.begin(), host_env.end());
    return homes.start(*payload_, args, env);
  }

  DaemonHomes homes{"runtime-host"};
  ScopedEnv home_env_{"HOME", homes.temp.path().c_str()};
  ScopedEnv data_env_{"XDG_DATA_HOME", homes.data.c_str()};
  static inline std::unique_ptr<PayloadFixture> payload_;
  fs::path home = homes.temp.path() / "home";
  std::string prepared;
  std::uint16_t port = 0;
};

TEST_F(RuntimeHost, runs_the_daemons_operations_on_a_fresh_home_and_wipes_every_copy) {
  const auto [status, result] = setup();
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << result;
  const std::string registry = quoted_path(homes.default_home / "local" / "runtime.json");
  EXPECT_TRUE(std::regex_match(result, std::regex(R"(\{"installId":")" + std::string(kUuid) +
                                                  R"(","registryFile":")" + registry + R"("\})")))
      << result;

  const fs::path release_log = homes.temp.path() / "releases.txt";
  auto daemon = serve({"VORN_TEST_RELEASE_LOG=" + release_log.string()});
  ASSERT_NE(port, 0) << prepared;
  EXPECT_TRUE(std::regex_match(prepared, std::regex(R"(\{"installId":")" + text_member(result, "installId") +
                                                    R"(","canonicalHome":")" + quoted_path(home) +
                                                    R"(","generation":")" + kUuid + R"("\})")))
      << prepared;

  EXPECT_EQ(ask(*daemon, "runtimeReadJournal"), R"({"value":null})");
  const std::string journal = R"({"pending":")" + std::string(200000, 'j') + R"("})";
  std::size_t logged = 0;
  (void)releases_since(release_log, logged);
  EXPECT_EQ(ask(*daemon, "runtimeWriteJournal " + journal), R"({"value":null})");
  // Each copy of the argument was released wiped: the engine's (the text and its
  // terminating NUL), the callback's and the handler's own.
  const auto written = releases_since(release_log, logged);
  EXPECT_EQ(holding(written, journal + std::string(1, '\0')), 1u);
  EXPECT_GE(holding(written, journal), 2u);
  EXPECT_EQ(text_member(ask(*daemon, "runtimeReadJournal"), "value"), journal);
  // The record's bytes as read and the result text made from them.
  EXPECT_GE(holding(releases_since(release_log, logged), journal), 2u);
  EXPECT_EQ(ask(*daemon, R"(runtimeWriteSession {"session":1})"), R"({"value":null})");
  EXPECT_EQ(ask(*daemon, R"(runtimeWriteDeviceKeys {"keys":1})"), R"({"value":null})");
  EXPECT_EQ(read_text(home / "cloud" / "session.json"), R"({"session":1})");
  EXPECT_EQ(read_text(home / "device" / "keys.json"), R"({"keys":1})");
  EXPECT_TRUE(std::regex_match(read_text(home / "vornd.token"), std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(mode_of(home / "vornd.pid"), 0600u);
  EXPECT_EQ(text_member(read_text(home / "vornd.pid"), "host"), "127.0.0.1");

  const std::string server = text_member(ask(*daemon, R"(runtimeServerStatus {"home":")" + home.string() + R"("})"), "value");
  EXPECT_TRUE(std::regex_match(server, std::regex(R"re(\{"mode":"linux-dedicated-unit","state":"(ready|not_configured|conflict|unavailable)"\})re")))
      << server;

  EXPECT_EQ(ask(*daemon, "runtimeClose"), R"({"value":null})");
  const std::string after = ask(*daemon, "runtimeAssertCurrent");
  EXPECT_EQ(text_member(after, "code"), "runtime.bootstrap_unavailable");
  EXPECT_EQ(text_member(after, "message"),
            "Verified native runtime is unavailable. [op=runtimeAssertCurrent check=lease.absent "
            "class=runtime.unknown kind=PermissionDenied]");

  // Every release of the run, the journal's among them, wiped its whole capacity.
  std::size_t all = 0;
  for (const Release& release : releases_since(release_log, all)) {
    EXPECT_EQ(release.state, "zeroed") << release.length << " " << release.capacity;
  }
  EXPECT_GT(all, 0u);
}

TEST_F(RuntimeHost, answers_health_and_handshakes_and_stops_only_with_its_token) {
  ASSERT_EQ(setup().first, std::optional<int>(0));
  auto daemon = serve();
  ASSERT_NE(port, 0) << prepared;
  const HttpReply health = http(port, "GET", "/v1/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"ok":true,"pid":)" + std::to_string(daemon->pid()) + R"(,"version":"0.3.21"})");

  const HttpReply handshake =
      http(port, "POST", "/v1/runtime/handshake", R"({"nonce":")" + std::string(kNonce) + R"(","protocol":"vorn-runtime/v1"})");
  EXPECT_EQ(handshake.status, 200);
  EXPECT_EQ(text_member(handshake.body, "nonce"), kNonce);
  EXPECT_EQ(text_member(handshake.body, "generation"), text_member(prepared, "generation"));
  EXPECT_EQ(http(port, "POST", "/v1/runtime/handshake", R"({"nonce":"short"})").status, 403);

  EXPECT_EQ(http(port, "POST", "/v1/daemon/shutdown", "{}", std::string(64, '0')).status, 401);
  EXPECT_TRUE(daemon->running());
  const HttpReply stop = http(port, "POST", "/v1/daemon/shutdown", "{}", read_text(home / "vornd.token"));
  EXPECT_EQ(stop.status, 202);
  EXPECT_EQ(stop.body, R"({"stopping":0})");
  EXPECT_EQ(daemon->wait_exit(), std::optional<int>(0));

  // The lease and the home's lock went with it: a new daemon is admitted, and
  // SIGTERM ends it the same way.
  auto next = serve();
  ASSERT_NE(port, 0) << prepared;
  next->signal(SIGTERM);
  EXPECT_EQ(next->wait_exit(), std::optional<int>(0));
  EXPECT_FALSE(fs::exists(home / "local" / "runtime-instance.json"));
}

// The stand-in run as a persistent home's system service, under the service's own
// (unprivileged) account, with a notify socket standing for the service manager.
TEST(RuntimeHostService, should_stop_answers_the_text_false_until_the_stop_then_true) {
  DaemonHomes homes{"runtime-host-service"};
  const NotifySocket notify{homes.temp.path() / "notify"};
  ASSERT_TRUE(notify.bound());
  PayloadFixture& payload = homes.payload("0.3.21", runtime_host_programs());
  const fs::path home = homes.temp.path() / "home";
  give_to(homes.temp.path(), kNobody);
  const std::string nobody = std::to_string(kNobody);
  homes.runner = {"/usr/bin/setpriv", "--reuid=" + nobody, "--regid=" + nobody, "--clear-groups"};
  const auto start = [&](std::vector<std::string> args) {
    args.insert(args.begin(), runtime_host_script());
    auto env = runtime_host_env();
    env.push_back(notify.env());
    return homes.start(payload, args, env);
  };
  const auto setup = [&](const std::string& lifecycle) {
    auto child = start({"--runtime-setup", "--lifecycle", lifecycle, "--home", home.string()});
    const std::string line = child->wait_for("").value_or("(no output)");
    EXPECT_EQ(child->wait_exit(), std::optional<int>(0)) << line;
    return text_member(line, "installId");
  };
  const std::string id = setup("manual");
  ASSERT_FALSE(id.empty());
  homes.configure_service(payload, id, home);
  ASSERT_EQ(setup("desktop"), id);  // persistent now that its service is configured
  write_text(homes.units / "current-unit", "VornRuntime-" + id + ".service");

  auto daemon = start({"--vorn-internal=service-start-v1", "--home", home.string(), "--port", "0", "--host", "127.0.0.1"});
  ASSERT_EQ(text_member(daemon->wait_for("").value_or(""), "installId"), id);
  ASSERT_TRUE(daemon->wait_for("listening "));
  EXPECT_EQ(ask(*daemon, "runtimeServiceShouldStop"), R"({"value":"false"})");
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait_for(R"({"shouldStop")"), R"({"shouldStop":"true"})");
  EXPECT_EQ(daemon->wait_exit(), std::optional<int>(0));
}

}  // namespace
