// A binding resolved to the runtime of a home served by the daemon test program run
// as "vornd" from a signed payload: the real records, process and listener.

#include "sdk/resolve.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "common/secret.hpp"
#include "daemon_homes.hpp"
#include "home/record_writer.hpp"

namespace vorn::sdk {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using std::chrono::steady_clock;

// 64 characters, easy to recognise when the resolved connection hands the token back.
const std::string kToken = std::string(32, '5') + std::string(32, 'e');

// The inode identifies the socket itself, while a descriptor number can be reused after a close.
// Zero means failure or not a socket, so callers assert a non-zero inode before they trust a later
// answer that the socket is gone.
ino_t socket_inode(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) ? st.st_ino : 0;
}

// Whether this process still has the socket open under any descriptor.
bool socket_open(ino_t inode) {
  // Linux shows an open socket in /proc/self/fd as a link with this text, so a duplicate under
  // another descriptor number is found as well.
  const std::string name = "socket:[" + std::to_string(inode) + "]";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    // A descriptor may vanish between the listing and this read. The failed read then gives an
    // empty path, which matches nothing, instead of throwing.
    std::error_code link_ec;
    if (fs::read_symlink(entry.path(), link_ec) == name) return true;
  }
  return false;
}

// The allocations of secrets freed since the test began: where each was and whether
// it was all zeros by then.
struct Freed {
  // Kept only to compare addresses. The memory is freed once the observer returns, so this must
  // not be dereferenced later.
  const unsigned char* data;
  bool zeros;
};
std::vector<Freed>& freed() {
  static std::vector<Freed> storage;
  return storage;
}
void observe(const unsigned char* data, std::size_t capacity) {
  // The whole capacity is checked, not just the length in use, so bytes left behind by an earlier,
  // longer text would also show. It has to happen here, while the memory is still allocated.
  freed().push_back({data, std::all_of(data, data + capacity, [](unsigned char byte) { return byte == 0; })});
}

// Gives each test a home set up from the payload with a known token, but no running daemon: a test
// calls serve itself, which lets it prepare other homes first.
class SdkResolve : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_THAT(homes.setup(payload, home), ::testing::StartsWith(R"({"installId")"));
    // The record ends in a newline that is not part of the token; a resolved connection must hold
    // the 64 characters without it.
    ASSERT_TRUE(home::write_token_record(home.string(), kToken + "\n"));
  }
  void TearDown() override {
    // Both hooks outlive a test, and the connected hook may hold references to locals of the
    // finished test body, so they must be cleared before the next test runs.
    set_connected_hook({});
    set_release_observer(nullptr);
  }

  void serve() {
    daemon = homes.start(payload, {"serve", R"({"home":")" + home.string() + R"("})", "127.0.0.1"});
    ASSERT_THAT(daemon->wait_for("").value_or("(no output)"), ::testing::StartsWith("{"));
    // The output read first must be JSON and the next is the port as text. If that never comes,
    // "0" stands in, so the check below fails instead of stoi throwing.
    port = static_cast<std::uint16_t>(std::stoi(daemon->wait_for("").value_or("0")));
    ASSERT_NE(port, 0);
  }

  [[nodiscard]] Result<ResolvedRuntime, ClientError> resolve(const ClientBinding& binding) const {
    // The deadline is an absolute time, and the fixture's own flag is passed so that a hook can
    // raise it while the call is running.
    return resolve_client_binding(binding, steady_clock::now() + seconds(180), cancel);
  }

  ScopedEnv key_{"VORN_TEST_RUNTIME_RELEASE_KEY", daemon_release_key().public_key().c_str()};
  // Identifying the sanitized daemon on a loaded machine can take longer than 3 s.
  ScopedEnv peer_window_{"VORN_TEST_PEER_WINDOW_MS", "60000"};
  // Member order matters: data_env_, payload and home below take their values from homes, so it
  // must be built before them. The daemon comes later still, and is therefore destroyed before the
  // folders it uses.
  DaemonHomes homes{"vornd-sdk-resolve"};
  ScopedEnv data_env_{"XDG_DATA_HOME", homes.data.c_str()};
  PayloadFixture& payload = homes.payload("1.2.3");
  // The default home, so that a binding naming nothing finds it too.
  fs::path home = homes.default_home;
  std::unique_ptr<ChildProcess> daemon;
  std::uint16_t port = 0;
  CancelFlag cancel{false};
};

TEST_F(SdkResolve, every_form_of_the_binding_reaches_the_served_home) {
  serve();
  const std::string local = (home / "local").string();
  const ClientBinding bindings[] = {
      {std::nullopt, home.string(), std::nullopt},
      {std::nullopt, home.string(), records::Endpoint{"127.0.0.1", port}},
      {local + "/runtime.json", home.string(), std::nullopt},
      {local + "/other.json", std::nullopt, std::nullopt},  // runtime.json of that folder is read
      {},                                                    // the default home
  };
  for (const ClientBinding& binding : bindings) {
    auto resolved = resolve(binding);
    ASSERT_TRUE(resolved) << binding.descriptor_path.value_or("-") << ": " << resolved.error().code;
    EXPECT_EQ(resolved->canonical_home(), home.string());
    EXPECT_EQ(resolved->target(), "linux-x64");
    // The port must be the live one even for bindings that name no endpoint.
    EXPECT_EQ(resolved->connection().runtime.instance.endpoint, (records::Endpoint{"127.0.0.1", port}));
    EXPECT_EQ(resolved->connection().token.view(), kToken);
    EXPECT_TRUE(peer::verify_runtime_stream_now(resolved->connection().stream));
    EXPECT_TRUE(client::recheck_runtime_connection(resolved->connection()));
  }
}

TEST_F(SdkResolve, release_closes_the_socket_and_wipes_the_token) {
  serve();
  auto resolved = resolve({std::nullopt, home.string(), std::nullopt});
  ASSERT_TRUE(resolved) << resolved.error().code;
  // The inode and the token's address are taken before the release, since neither can be asked for
  // once the socket and the token are gone.
  const ino_t inode = socket_inode(resolved->connection().stream.socket.get());
  const unsigned char* token = resolved->connection().token.bytes().data();
  ASSERT_NE(inode, 0u);
  ASSERT_TRUE(socket_open(inode));
  // Recording starts only now, so secrets freed while resolving do not count. One of them could
  // have had the same address and been mistaken for the token.
  freed().clear();
  set_release_observer(observe);

  resolved->release();
  EXPECT_TRUE(resolved->released());
  EXPECT_FALSE(socket_open(inode));
  // Address and zeros must match on the same record; a wiped block elsewhere would prove nothing
  // about this token.
  EXPECT_THAT(freed(), ::testing::Contains(::testing::AllOf(::testing::Field(&Freed::data, token),
                                                            ::testing::Field(&Freed::zeros, true))));
  resolved->release();  // once is enough
}

TEST_F(SdkResolve, an_endpoint_the_instance_does_not_have_is_a_conflict) {
  serve();
  // Picks a neighbouring port that still fits in 16 bits: 40000 gives 40001, but 65535 gives
  // 65534, because adding one would wrap to 0.
  const auto other_port = static_cast<std::uint16_t>(port == 65535 ? port - 1 : port + 1);
  // One endpoint differs only in its port and the other only in its host, so each part is shown to
  // be compared by itself.
  for (const records::Endpoint& endpoint : {records::Endpoint{"127.0.0.1", other_port}, records::Endpoint{"::1", port}}) {
    const auto resolved = resolve({std::nullopt, home.string(), endpoint});
    ASSERT_FALSE(resolved) << endpoint.host;
    EXPECT_EQ(resolved.error(), (ClientError{"runtime.conflict",
                                             "Runtime endpoint no longer matches the requested binding.", 409,
                                             "stop_explicitly"}));
  }
}

TEST_F(SdkResolve, a_cancel_while_connecting_is_a_cancellation_and_closes_the_socket) {
  serve();
  ino_t inode = 0;
  // The hook is called with the connection already open, so the flag goes up too late to prevent
  // the connect. The resolver has to notice it afterwards and give the socket up.
  set_connected_hook([&](const ResolvedRuntime& opened) {
    inode = socket_inode(opened.connection().stream.socket.get());
    cancel = true;
  });
  const auto resolved = resolve({std::nullopt, home.string(), std::nullopt});
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error(), client_error(ClientCode::cancelled));
  EXPECT_EQ(resolved.error().status, 499);
  // Proves that the hook ran and saw a real socket; with an inode of 0 the next check would pass
  // without testing anything.
  ASSERT_NE(inode, 0u);
  EXPECT_FALSE(socket_open(inode));
}

TEST_F(SdkResolve, homes_without_a_running_runtime_are_not_running) {
  // A home set up under a data folder of its own, so that its registration is no
  // conflict with the served one's.
  DaemonHomes elsewhere{"vornd-sdk-resolve"};
  const fs::path other = elsewhere.default_home;
  ASSERT_THAT(elsewhere.setup(elsewhere.payload("1.2.3"), other), ::testing::StartsWith(R"({"installId")"));
  // The default home is served during the loop, so a not_running answer below cannot come from
  // there being no daemon at all.
  serve();
  const std::string capital = (home / "Local" / "runtime.json").string();
  const ClientBinding bindings[] = {
      {capital, std::nullopt, std::nullopt},                        // the folder must be "local" exactly
      {std::nullopt, other.string(), std::nullopt},                 // set up, never served
      {std::nullopt, (homes.temp.path() / "absent").string(), std::nullopt},
  };
  for (const ClientBinding& binding : bindings) {
    const auto resolved = resolve(binding);
    ASSERT_FALSE(resolved) << binding.home.value_or(binding.descriptor_path.value_or("-"));
    EXPECT_EQ(resolved.error(), client_error(ClientCode::not_running));
  }
  // SIGKILL cannot be caught, so the daemon gets no chance to tidy up its records. Waiting for the
  // exit makes sure the resolver meets a dead process and not a dying one.
  daemon->signal(SIGKILL);
  ASSERT_TRUE(daemon->wait_exit());
  const auto stopped = resolve({std::nullopt, home.string(), std::nullopt});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), client_error(ClientCode::not_running));
}

}  // namespace
}  // namespace vorn::sdk
