// GUI peers pairing with a daemon: the daemon test program, run as "vornd" from a
// signed payload, prepares a registered home, publishes its listener and serves the
// native peer socket; peer clients are copies of a small program in a folder of
// their own, greeting with a desktop release that names their executable's digest.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "daemon_homes.hpp"
#include "native_peer_support.hpp"
#include "desktop_release_fixture.hpp"
#include "home/runtime_home.hpp"
#include "json/reader.hpp"
#include "records/device.hpp"
#include "records/tags.hpp"
#include "registered_home.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using vorn::records::Lifecycle;

constexpr const char* kId = "0b5e6d1c-3f2a-4c8e-9d7b-1a2b3c4d5e6f";
const std::vector<std::string> kOtherUser = {"--reuid=65534", "--regid=65534", "--clear-groups"};

const vorn::records::Device kDevice{"ABCDEFGHIJKLMNOPQRSTUVWXYZ", std::string(43, 'A') + "=",
                                    std::string(43, 'E') + "=", std::string(64, 'c'), "linux", "1.2.3"};

std::string member(const std::string& json, const std::string& name) {
  const auto value = vorn::json::parse_json_value(json);
  const auto* found = value ? value->find(name) : nullptr;
  return found && found->as_text() ? *found->as_text() : std::string();
}

// Owner of everything below and at `top`, as `chown -R` would make it.
void give_to(const fs::path& top, uid_t uid) {
  ASSERT_EQ(::lchown(top.c_str(), uid, uid), 0);
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
  }
}

class Pairing : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vorn::home::create_runtime_home(home.string()));
    ASSERT_TRUE(vorn::home::create_runtime_home(homes.default_home.string()));
    register_runtime_home(payload, home, {home, homes.default_home}, Lifecycle::manual, kId);
    fs::copy_file(VORN_GUI_PEER_CLIENT, client_program);
  }

  // The daemon, prepared and listening; `generation` and the socket's path are set.
  std::unique_ptr<ChildProcess> serve(const std::vector<std::string>& as_user = {},
                                      const std::vector<std::string>& env = {}) {
    const std::vector<std::string> args = {"serve", R"({"home":")" + home.string() + R"("})", "127.0.0.1"};
    auto child = as_user.empty() ? homes.start(payload, args, env) : homes.start_as(as_user, payload, args);
    const auto prepared = child->wait_for("").value_or("(no output)");
    EXPECT_THAT(prepared, StartsWith("{"));
    port = child->wait_for("").value_or("0");
    generation = member(prepared, "generation");
    socket_path = homes.run_dir / "vorn" / ("vorn-native-" + generation);
    return child;
  }

  // The greeting of `gui_path`, its release naming `digest`.
  [[nodiscard]] fs::path hello_file(const fs::path& gui_path, const std::string& digest) const {
    const auto release = make_desktop_release(daemon_release_key(), payload.manifest(), digest);
    const vorn::records::Hello hello{std::string(vorn::records::kGuiPeerSchema), gui_path.string(), release.release,
                                     release.sums, release.signature};
    const auto file = clients.path() / ("hello-" + std::to_string(hellos_++) + ".json");
    write_text(file, hello.to_json());
    return file;
  }

  // A peer client running `program` with the greeting `hello`, as `as_user` when given.
  [[nodiscard]] std::unique_ptr<ChildProcess> client(const fs::path& hello, const fs::path& program,
                                                     const std::vector<std::string>& as_user = {}) const {
    std::vector<std::string> args = {socket_path.string(), hello.string()};
    std::string path = program.string();
    if (!as_user.empty()) {
      args.insert(args.begin(), program.string());
      args.insert(args.begin(), as_user.begin(), as_user.end());
      path = "/usr/bin/setpriv";
    }
    return std::make_unique<ChildProcess>(path, args, std::vector<std::string>{"ASAN_OPTIONS=detect_leaks=0"},
                                          fs::path(VORN_ARTIFACT_DIR) / "gui-peer-client.stderr.txt", "/dev/null",
                                          ChildProcess::StderrMode::append, true);
  }
  [[nodiscard]] std::unique_ptr<ChildProcess> client(const fs::path& hello) const {
    return client(hello, client_program);
  }

  static std::string ask(ChildProcess& child, const std::string& line) {
    EXPECT_TRUE(child.send(line));
    return child.wait_for("").value_or("(no output)");
  }

  // Connects, greets and reads the answer.
  static std::string pair(ChildProcess& peer) {
    if (const auto connected = ask(peer, "connect"); connected != "connected") return connected;
    if (const auto sent = ask(peer, "send"); sent != "sent") return sent;
    return ask(peer, "read");
  }

  [[nodiscard]] std::string expected_ack() const {
    const vorn::records::HelloAck ack{std::string(vorn::records::kGuiPeerSchema), kId, generation, home.string(),
                                      kDevice};
    return "ack " + ack.to_json();
  }

  ScopedEnv key_{"VORN_TEST_RUNTIME_RELEASE_KEY", daemon_release_key().public_key().c_str()};
  DaemonHomes homes{"vornd-pairing"};
  ScopedEnv data_env_{"XDG_DATA_HOME", homes.data.c_str()};
  PayloadFixture& payload = homes.payload("1.2.3");
  fs::path home = homes.temp.path() / "home";
  // Below the build tree: every folder from "/" down passes the install rules,
  // which the system's temporary folder does not.
  TempFolder clients{(fs::create_directories(VORN_ARTIFACT_DIR), fs::path(VORN_ARTIFACT_DIR))};
  fs::path client_program = clients.path() / "vorn";
  std::string generation;
  fs::path socket_path;
  std::string port;

 private:
  mutable int hellos_ = 0;
};

// One daemon for all of it: starting one hashes its payload several times over.
TEST_F(Pairing, only_the_users_peers_running_the_release_executable_are_answered_once_a_device_is_stored) {
  auto daemon = serve();
  const std::string digest = file_sha256_hex(client_program);
  const auto hello = hello_file(client_program, digest);
  auto peer = client(hello);
  EXPECT_THAT(pair(*peer), StartsWith("eof"));

  EXPECT_EQ(ask(*daemon, "runtimeSetDevice " + kDevice.to_json()), "null");
  EXPECT_EQ(pair(*peer), expected_ack());

  const fs::path longer = clients.path() / "vorn-longer";
  fs::copy_file(client_program, longer);
  write_text(longer, read_text(longer) + "x");  // still runs, with other content
  ::chmod(longer.c_str(), 0755);
  const fs::path empty = clients.path() / "vorn-empty";
  write_text(empty, "");
  ::chmod(empty.c_str(), 0755);
  const struct {
    fs::path program;
    fs::path gui_path;
  } refused[] = {{longer, longer}, {client_program, empty}};
  for (const auto& r : refused) {
    auto other = client(hello_file(r.gui_path, digest), r.program);
    EXPECT_THAT(pair(*other), StartsWith("eof")) << r.gui_path;
  }

  // Two at once: both connected, and so served by peer threads of their own,
  // before either greets.
  auto first = client(hello);
  auto second = client(hello);
  ASSERT_EQ(ask(*first, "connect"), "connected");
  ASSERT_EQ(ask(*second, "connect"), "connected");
  ASSERT_TRUE(first->send("send") && second->send("send"));
  ASSERT_EQ(first->wait_for("").value_or(""), "sent");
  ASSERT_EQ(second->wait_for("").value_or(""), "sent");
  EXPECT_EQ(ask(*first, "read"), expected_ack());
  EXPECT_EQ(ask(*second, "read"), expected_ack());

  // Another user does not get as far as the socket: only the socket file's own
  // mode stands in the way once its folder lets anyone through.
  if (::getuid() != 0) return;
  fs::permissions(socket_path.parent_path(), fs::perms(0711));
  fs::permissions(clients.path(), fs::perms(0755));
  auto stranger = client(hello, client_program, kOtherUser);
  EXPECT_EQ(ask(*stranger, "connect"), "refused 13");
}

TEST_F(Pairing, a_client_of_another_user_is_closed_at_identification_before_it_greets) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run the daemon as another user";
  fs::permissions(homes.temp.path(), fs::perms(0755));
  give_to(homes.temp.path(), 65534);
  auto daemon = serve(kOtherUser);
  auto peer = client(hello_file(client_program, file_sha256_hex(client_program)));
  ASSERT_EQ(ask(*peer, "connect"), "connected");
  // Refused well before the 3 seconds the daemon would wait for a greeting.
  const std::string answer = ask(*peer, "read");
  ASSERT_THAT(answer, StartsWith("eof "));
  EXPECT_LT(std::stoi(answer.substr(4)), 2000) << answer;
}

}  // namespace

namespace {

using ::testing::MatchesRegex;

constexpr const char* kPermitPattern = "permit [0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
constexpr const char* kClosedPattern = "(eof|reset) [0-9]+";
const std::string kBody = R"({"session":"ab"})";  // 16 bytes
// Widens the daemon's check and exchange window for tests that do not time it: a
// loaded sanitized run can spend its 3 seconds on one exchange.
const std::string kWideWindow = "VORN_TEST_PEER_WINDOW_MS=30000";

// Sessions past their HelloAck: permits for connections the peer opened to the
// daemon, which the daemon test program registers as it accepts them.
class Permits : public Pairing {
 protected:
  // The next answer of an operation sent on standard input, passing over the
  // lines the daemon's connections print meanwhile.
  static std::string op(ChildProcess& daemon, const std::string& line) {
    EXPECT_TRUE(daemon.send(line));
    for (;;) {
      auto next = daemon.wait_for("");
      if (!next) return "(no output)";
      if (!next->starts_with("registered ") && !next->starts_with("permitted ")) return *next;
    }
  }

  // The handle the daemon registered for the connection from `client_port`.
  static std::string registered_handle(ChildProcess& daemon, const std::string& client_port) {
    const std::string suffix = " " + client_port;
    const auto match = [&](const std::string& line) { return line.starts_with("registered ") && line.ends_with(suffix); };
    for (const auto& line : daemon.lines()) {
      if (match(line)) return line.substr(11, 36);
    }
    for (;;) {
      const auto next = daemon.wait_for("registered ");
      if (!next) return {};
      if (match(*next)) return next->substr(11, 36);
    }
  }

  // A daemon with the device set and a peer paired with it.
  std::unique_ptr<ChildProcess> ready_daemon(const std::vector<std::string>& env = {}) {
    auto daemon = serve({}, env);
    EXPECT_EQ(op(*daemon, "runtimeSetDevice " + kDevice.to_json()), "null");
    return daemon;
  }
  std::unique_ptr<ChildProcess> paired_peer() {
    auto peer = client(hello_file(client_program, file_sha256_hex(client_program)));
    EXPECT_THAT(pair(*peer), StartsWith("ack "));
    return peer;
  }

  // Opens connection N of the peer: its local port.
  [[nodiscard]] std::string open_tcp(ChildProcess& peer) const {
    const auto opened = ask(peer, "tcp " + port);
    return opened.substr(opened.rfind(' ') + 1);
  }

  [[nodiscard]] std::string permit_request(const std::string& local_host, const std::string& local_port,
                                           const std::string& remote_host, const std::string& remote_port,
                                           const std::string& method = "POST",
                                           const std::string& path = "/v1/licence/session",
                                           const std::string& length = "16",
                                           const std::string& sha = std::string(64, 'a')) const {
    return R"({"method":")" + method + R"(","path":")" + path + R"(","body_sha256":")" + sha +
           R"(","body_length":)" + length + R"(,"socket":{"local":{"host":")" + local_host + R"(","port":)" +
           local_port + R"(},"remote":{"host":")" + remote_host + R"(","port":)" + remote_port + "}}}";
  }

  static std::string permit_of(const std::string& answer) { return answer.substr(7); }

  // The daemon's peer threads ("vorn-native-pair" as the kernel cuts it).
  static int pair_threads(const ChildProcess& daemon) {
    int count = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(daemon.pid()) + "/task", ec)) {
      if (read_text(task.path() / "comm") == "vorn-native-pai\n") ++count;
    }
    return count;
  }
};

TEST_F(Permits, a_session_sends_its_hello_ack_in_key_order_and_permits_requests_on_its_registered_connections) {
  auto daemon = ready_daemon({kWideWindow});
  auto peer = client(hello_file(client_program, file_sha256_hex(client_program)));
  EXPECT_EQ(pair(*peer), "ack {\"schema\":\"vorn-gui-peer/v1\",\"install_id\":\"" + std::string(kId) +
                             "\",\"generation\":\"" + generation + "\",\"home\":\"" + home.string() +
                             "\",\"device\":{\"device_id\":\"ABCDEFGHIJKLMNOPQRSTUVWXYZ\",\"sign_pub\":\"" +
                             std::string(43, 'A') + "=\",\"kx_pub\":\"" + std::string(43, 'E') +
                             "=\",\"hw_hash\":\"" + std::string(64, 'c') +
                             "\",\"platform\":\"linux\",\"app_version\":\"1.2.3\"}}");

  // A permitted POST on the connection reaches the handler with its permit.
  EXPECT_EQ(ask(*peer, "tcp " + port).substr(0, 6), "tcp 0 ");
  const std::string digest = sha256_hex(kBody);
  const auto permitted = ask(*peer, "permit 0 16 " + digest);
  ASSERT_THAT(permitted, MatchesRegex(kPermitPattern));
  EXPECT_EQ(ask(*peer, "post 0 " + permit_of(permitted) + " " + kBody), R"(status 200 {"ok":true})");
  EXPECT_EQ(daemon->wait_for("permitted ").value_or(""), "permitted " + permit_of(permitted) + " " + digest);
  // A second permit on the same session, and the first one is spent.
  const auto second = ask(*peer, "permit 0 16 " + digest);
  ASSERT_THAT(second, MatchesRegex(kPermitPattern));
  EXPECT_THAT(ask(*peer, "post 0 " + permit_of(permitted) + " " + kBody), StartsWith("status 403 "));
}

TEST_F(Permits, a_request_out_of_form_or_naming_no_connection_of_the_peers_ends_the_session_unanswered) {
  auto daemon = ready_daemon();
  const std::string a = "127.0.0.1";
  const struct {
    const char* label;
    std::string request;
  } refused[] = {
      {"method post", permit_request(a, "40000", a, port, "post")},
      {"trailing slash", permit_request(a, "40000", a, port, "POST", "/v1/licence/session/")},
      {"body_length 0", permit_request(a, "40000", a, port, "POST", "/v1/licence/session", "0")},
      {"body_length 16385", permit_request(a, "40000", a, port, "POST", "/v1/licence/session", "16385")},
      {"upper-case digest",
       permit_request(a, "40000", a, port, "POST", "/v1/licence/session", "16", std::string(64, 'A'))},
      {"local equal to remote", permit_request(a, port, a, port)},
      {"127.0.0.1 with ::1", permit_request(a, "40000", "::1", port)},
  };
  for (const auto& r : refused) {
    auto peer = paired_peer();
    const auto answer = ask(*peer, "request " + r.request);
    EXPECT_THAT(answer, MatchesRegex(kClosedPattern)) << r.label;
    // Ended at once, not by the wait for a registration.
    if (answer.find(' ') != std::string::npos) {
      EXPECT_LT(std::stoi(answer.substr(answer.find(' ') + 1)), 2500) << r.label;
    }
  }

  // A connection the daemon never registers: the session ends once the wait for
  // its registration runs out.
  auto waiting = paired_peer();
  const auto unregistered = ask(*waiting, "request " + permit_request(a, "1", a, port));
  ASSERT_THAT(unregistered, MatchesRegex(kClosedPattern));
  EXPECT_GE(std::stoi(unregistered.substr(unregistered.find(' ') + 1)), 2900) << unregistered;

  // A connection the daemon registered, opened by this test: its desktop end is
  // not the peer's.
  auto owner = paired_peer();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  const std::string local_port = std::to_string(ntohs(local.sin_port));
  EXPECT_FALSE(registered_handle(*daemon, local_port).empty());
  EXPECT_THAT(ask(*owner, "request " + permit_request(a, local_port, a, port)), MatchesRegex(kClosedPattern));
  ::close(fd);
}

TEST_F(Permits, the_65th_outstanding_permit_ends_the_session_and_the_64_stay) {
  // 65 exchanges, each identifying the sanitized daemon twice: a loaded machine
  // needs a wider window than the 3 seconds.
  auto daemon = ready_daemon({kWideWindow});
  auto peer = paired_peer();
  (void)open_tcp(*peer);
  const std::string digest = sha256_hex(kBody);
  std::vector<std::string> permits;
  for (int i = 0; i < 64; ++i) {
    const auto answer = ask(*peer, "permit 0 16 " + digest);
    ASSERT_THAT(answer, MatchesRegex(kPermitPattern)) << i;
    permits.push_back(permit_of(answer));
  }
  // Ended unanswered; its permits keep the pipe open, so the peer sees only silence.
  EXPECT_EQ(ask(*peer, "ask 0 16 " + digest), "asked");
  EXPECT_TRUE(eventually([&] { return pair_threads(*daemon) == 0; }));

  // The 64 still fill the table: another session's request ends it too, until
  // one of them is closed.
  auto next = paired_peer();
  (void)open_tcp(*next);
  EXPECT_THAT(ask(*next, "permit 0 16 " + digest), MatchesRegex(kClosedPattern));
  EXPECT_EQ(op(*daemon, "runtimeCloseRequest " + permits.front()), "null");
  auto last = paired_peer();
  (void)open_tcp(*last);
  EXPECT_THAT(ask(*last, "permit 0 16 " + digest), MatchesRegex(kPermitPattern));
  // The last permit of the ended session gone, its pipe closes.
  for (std::size_t i = 1; i < permits.size(); ++i) EXPECT_EQ(op(*daemon, "runtimeCloseRequest " + permits[i]), "null");
  EXPECT_THAT(ask(*peer, "read"), MatchesRegex(kClosedPattern));
}

TEST_F(Permits, a_session_silent_past_its_wait_ends_and_its_permits_then_fail) {
  // The wait for the next permit request runs 170 of its 180 seconds short: the two
  // permits and the first request must fit in what is left, on a loaded machine too.
  auto daemon = ready_daemon({"VORN_TEST_PERMIT_CLOCK_AHEAD_MS=170000"});
  auto peer = paired_peer();
  (void)open_tcp(*peer);
  const std::string digest = sha256_hex(kBody);
  const auto first = ask(*peer, "permit 0 16 " + digest);
  const auto second = ask(*peer, "permit 0 16 " + digest);
  ASSERT_THAT(first, MatchesRegex(kPermitPattern));
  ASSERT_THAT(second, MatchesRegex(kPermitPattern));
  EXPECT_EQ(ask(*peer, "post 0 " + permit_of(first) + " " + kBody), R"(status 200 {"ok":true})");
  EXPECT_TRUE(eventually([&] { return pair_threads(*daemon) == 0; }, std::chrono::seconds(20)));
  EXPECT_THAT(ask(*peer, "post 0 " + permit_of(second) + " " + kBody), StartsWith("status 403 "));
  // Its last permit closed by the refused request, the ended session lets its pipe go.
  EXPECT_THAT(ask(*peer, "read"), MatchesRegex(kClosedPattern));
}

TEST_F(Permits, a_device_change_ends_the_next_exchange_and_a_gone_peer_fails_its_permit_on_a_registered_socket) {
  auto daemon = ready_daemon({kWideWindow});
  const std::string digest = sha256_hex(kBody);
  auto peer = paired_peer();
  (void)open_tcp(*peer);
  ASSERT_THAT(ask(*peer, "permit 0 16 " + digest), MatchesRegex(kPermitPattern));
  auto other = kDevice;
  other.hw_hash = std::string(64, 'd');
  EXPECT_EQ(op(*daemon, "runtimeSetDevice " + other.to_json()), "null");
  EXPECT_THAT(ask(*peer, "permit 0 16 " + digest), MatchesRegex(kClosedPattern));

  // The peer exits while a process of its own keeps the connection open.
  auto leaving = paired_peer();
  const std::string local_port = open_tcp(*leaving);
  const auto permitted = ask(*leaving, "permit 0 16 " + digest);
  ASSERT_THAT(permitted, MatchesRegex(kPermitPattern));
  const std::string handle = registered_handle(*daemon, local_port);
  const auto held = ask(*leaving, "hold 0");
  ASSERT_THAT(held, StartsWith("held "));
  const pid_t holder = std::stoi(held.substr(5));
  EXPECT_TRUE(leaving->wait_exit());
  const std::string ends = R"({"local":{"host":"127.0.0.1","port":)" + port +
                           R"(},"remote":{"host":"127.0.0.1","port":)" + local_port + "}}";
  EXPECT_THAT(op(*daemon, "runtimeRegisterSocket " + ends), StartsWith("error: "));  // still registered
  EXPECT_THAT(op(*daemon, R"(runtimeAdmitRequest {"socket":")" + handle + R"(","permit":")" + permit_of(permitted) +
                              R"(","method":"POST","path":"/v1/licence/session","contentLength":"16"})"),
              StartsWith("error: "));
  ::kill(holder, SIGKILL);
}

TEST_F(Permits, scenarios_record_the_permit_requests_answer_a_key_exchange_conflict_or_close_on_a_request) {
  const fs::path frames = homes.temp.path() / "frames.txt";
  {
    auto daemon = ready_daemon({"VORN_TEST_PERMIT_FRAMES=" + frames.string(), "VORN_TEST_KX_CONFLICT=1", kWideWindow});
    auto peer = paired_peer();
    const std::string local_port = open_tcp(*peer);
    const auto permitted = ask(*peer, "permit 0 16 " + sha256_hex(kBody));
    ASSERT_THAT(permitted, MatchesRegex(kPermitPattern));
    EXPECT_EQ(ask(*peer, "post 0 " + permit_of(permitted) + " " + kBody),
              R"(status 409 {"error":"device.kx_conflict","message":"Device key exchange conflict."})");
    EXPECT_EQ(read_text(frames), permit_request("127.0.0.1", local_port, "127.0.0.1", port, "POST",
                                                "/v1/licence/session", "16", sha256_hex(kBody)) +
                                     "\n");
  }
  auto closing = ready_daemon({"VORN_TEST_CLOSE_ON_PERMIT_REQUEST=1", kWideWindow});
  auto peer = paired_peer();
  (void)open_tcp(*peer);
  EXPECT_THAT(ask(*peer, "permit 0 16 " + sha256_hex(kBody)), MatchesRegex(kClosedPattern));
}

}  // namespace
