// GUI peers pairing with a daemon: the daemon test program, run as "vornd" from a
// signed payload, prepares a registered home, publishes its listener and serves the
// native peer socket; peer clients are copies of a small program in a folder of
// their own, greeting with a desktop release that names their executable's digest.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "daemon_homes.hpp"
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
                                    std::string(43, 'B') + "=", std::string(64, 'c'), "linux", "1.2.3"};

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
  std::unique_ptr<ChildProcess> serve(const std::vector<std::string>& as_user = {}) {
    const std::vector<std::string> args = {"serve", R"({"home":")" + home.string() + R"("})", "127.0.0.1"};
    auto child = as_user.empty() ? homes.start(payload, args) : homes.start_as(as_user, payload, args);
    const auto prepared = child->wait_for("").value_or("(no output)");
    EXPECT_THAT(prepared, StartsWith("{"));
    EXPECT_TRUE(child->wait_for(""));  // the port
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

  EXPECT_EQ(ask(*daemon, "storeDevice " + kDevice.to_json()), "null");
  EXPECT_EQ(pair(*peer), expected_ack());
  // The session ends with its first step for now: the daemon closes after the answer.
  EXPECT_THAT(ask(*peer, "read"), StartsWith("eof"));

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
