// The daemon's admission, its lease and the operations guarded by it, through the
// daemon test program run as "vornd" from a signed payload on homes registered by
// the test.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "daemon_homes.hpp"
#include "home/record_writer.hpp"
#include "home/runtime_home.hpp"
#include "home_probe_runner.hpp"
#include "installed_files/installed_runtime.hpp"
#include "json_member.hpp"
#include "registration/registration.hpp"
#include "runtime_error/diagnostics.hpp"
#include "scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vorn::records::Lifecycle;

constexpr const char* kId = "0b5e6d1c-3f2a-4c8e-9d7b-1a2b3c4d5e6f";
constexpr const char* kUnavailable = "error: runtime unavailable";
constexpr const char* kNonce = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";  // bytes 0..31


// A TCP listener of the test process itself.
class TestListener {
 public:
  // The constructor cannot use ASSERT macros, so it records whether bind and listen worked and
  // leaves the test to check ok() before relying on the listener.
  TestListener(const char* address, std::uint16_t port, bool reuse_port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    const int on = 1;
    // The option has to be set before bind. Linux lets two sockets share an address and port only
    // when both carry it, so a listener placed beside the daemon's needs it on each side.
    if (reuse_port) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
    // Reading the bound address back is what turns a requested port 0 into the port the kernel
    // chose.
    socklen_t length = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
  }
  ~TestListener() { ::close(fd_); }
  TestListener(const TestListener&) = delete;
  TestListener& operator=(const TestListener&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int fd_;
  bool ok_ = false;
  std::uint16_t port_ = 0;
};

// One HTTP/1.1 POST to the daemon on 127.0.0.1 and the whole answer until it closes
// or its body has arrived.
std::string post(std::uint16_t port, const std::string& path, const std::string& body) {
  // A failed connection returns an empty answer, which then fails the caller's expectation on the
  // status line instead of stopping the test here.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // Content-Length is taken from the body's size in bytes, so the receiver knows where the body
    // ends although this side does not close its end after writing.
    const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)::write(fd, request.data(), request.size());
    char chunk[4096];
    // The loop tests for completeness before each read, because a server that keeps the connection
    // open would otherwise block the next read. With the blank line found at offset 100 and
    // Content-Length 2, the answer is complete at 100 + 4 + 2 = 106 bytes. The 16 skips the
    // characters of "Content-Length: ", and stoul stops at the carriage return after the digits.
    // An answer without that header is read until the peer closes.
    for (;;) {
      const auto head = answer.find("\r\n\r\n");
      const auto length_at = answer.find("Content-Length: ");
      if (head != std::string::npos && length_at != std::string::npos &&
          answer.size() >= head + 4 + std::stoul(answer.substr(length_at + 16))) {
        break;
      }
      const auto n = ::read(fd, chunk, sizeof chunk);
      // The end of the stream and a read error both end the loop, and whatever has arrived by then
      // is returned.
      if (n <= 0) break;
      answer.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

// Gives each test a home registered as manual, a default home carrying the same registration, and
// a signed 1.2.3 payload. Tests start the daemon with serve(), which leaves its first answer in
// prepared, then send it one operation per line through ask().
class Runtime : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both homes must exist before register_home, which opens the "local" folder inside each of
    // them and does not create it.
    ASSERT_TRUE(vorn::home::create_runtime_home(home.string()));
    ASSERT_TRUE(vorn::home::create_runtime_home(homes.default_home.string()));
    register_home(home, Lifecycle::manual);
  }

  // Writes the registration of `where` to `payload` into it and the default home.
  void register_home(const fs::path& where, Lifecycle lifecycle, PayloadFixture* bound = nullptr,
                     bool registry = true) {
    // The descriptor is built from a verified payload, so a test that wants a registration to
    // another version passes that version's fixture as bound, and the home then records a payload
    // other than the one being run.
    auto installed = vorn::installed_files::verify_installed_runtime_for_setup((bound ? *bound : payload).path().string());
    ASSERT_TRUE(installed) << vorn::runtime::format_diagnostics(installed.error());
    const auto descriptor = vorn::registration::build_runtime_descriptor(*installed, where.string(), kId, lifecycle);
    ASSERT_TRUE(descriptor);
    const std::string text = vorn::registration::serialize_runtime_descriptor(*descriptor).value();
    // With registry false only the home itself is rewritten and the default home keeps its earlier
    // record. Tests use this to register extra homes or to change one record alone.
    for (const fs::path& folder : registry ? std::vector{where, homes.default_home} : std::vector{where}) {
      auto local = vorn::protection::open_protected(folder.string(), "local", false);
      ASSERT_TRUE(local);
      ASSERT_TRUE(vorn::home::write_record_file(*local, vorn::protection::RecordKind::Runtime, text));
    }
  }

  [[nodiscard]] std::string prepare_argument(const fs::path& where = {}) const {
    // An empty path stands for the fixture's own home. The path is placed in the JSON without
    // escaping, so it must not contain quotes or backslashes.
    return R"({"home":")" + (where.empty() ? home : where).string() + R"("})";
  }

  // A served daemon: its prepare line has been read (and the port when it listens).
  std::unique_ptr<ChildProcess> serve(const std::string& host = "none", std::vector<std::string> env = {}) {
    // With host "none" no port line is read. Any other host makes the helper expect a second line
    // holding the port.
    auto child = homes.start(payload, {"serve", prepare_argument(), host}, env);
    // The first line is the prepare answer, kept even when it is an error so that a test can
    // examine the refusal.
    prepared = child->wait_for("").value_or("(no output)");
    // The port is read only after a prepare answer that is a JSON object, so a refused start
    // leaves port unchanged and no wait is made for a line that belongs to a successful one.
    if (host != "none" && prepared.starts_with("{")) port = static_cast<std::uint16_t>(std::stoi(child->wait_for("").value_or("0")));
    return child;
  }

  // The result line of one operation sent to a served daemon.
  static std::string ask(ChildProcess& child, const std::string& line) {
    // This is an EXPECT because a function that returns a value cannot use ASSERT. If the daemon
    // prints nothing, the caller compares against "(no output)" and fails with a readable message.
    EXPECT_TRUE(child.send(line));
    return child.wait_for("").value_or("(no output)");
  }

  [[nodiscard]] fs::path instance_file() const { return home / "local" / "runtime-instance.json"; }

  // Members are initialized in declaration order. The two environment entries below, payload and
  // home all read homes, so they have to stay after it.
  ScopedEnv key_{"VORN_TEST_RUNTIME_RELEASE_KEY", daemon_release_key().public_key().c_str()};
  DaemonHomes homes{"vornd-runtime"};
  ScopedEnv home_env_{"HOME", homes.temp.path().c_str()};
  ScopedEnv data_env_{"XDG_DATA_HOME", homes.data.c_str()};
  PayloadFixture& payload = homes.payload("1.2.3");
  // Only the path is formed here, and SetUp creates the folder.
  fs::path home = homes.temp.path() / "home";
  std::string prepared;
  std::uint16_t port = 0;
};

// Walks admission through its separate refusals: the start flags against the registered lifecycle,
// a home without a registration, a payload older than the registered one, and a program with
// another file name.
TEST_F(Runtime, admission_refuses_the_wrong_start_mode_registration_and_program) {
  const fs::path persistent_home = homes.temp.path() / "persistent";
  const fs::path desktop_home = homes.temp.path() / "desktop";
  const fs::path unregistered = homes.temp.path() / "unregistered";
  for (const fs::path& each : {persistent_home, desktop_home, unregistered}) {
    ASSERT_TRUE(vorn::home::create_runtime_home(each.string()));
  }
  // These homes are registered only in themselves, so the manual registration that SetUp wrote to
  // the default home stays in place.
  register_home(persistent_home, Lifecycle::persistent, nullptr, false);
  register_home(desktop_home, Lifecycle::desktop, nullptr, false);
  constexpr const char* kLifecycle = "check=admit.lifecycle class=runtime.unknown kind=PermissionDenied";
  // The first two cases use a flag set that does not fit the lifecycle. The next three use the
  // manual home with the flag doubled, with another version and with an empty value, so the flag
  // must appear once and match exactly. The last home was created but never registered, so it
  // already fails at the descriptor.
  const struct {
    fs::path home;
    std::vector<std::string> flags;
    std::string expected;
  } cases[] = {
      {desktop_home, {"--vorn-internal=manual-start-v1"}, kLifecycle},
      {persistent_home, {}, kLifecycle},
      {home, {"--vorn-internal=manual-start-v1", "--vorn-internal=manual-start-v1"}, kLifecycle},
      {home, {"--vorn-internal=manual-start-v2"}, kLifecycle},
      {home, {"--vorn-internal="}, kLifecycle},
      {unregistered, {}, "check=admit.descriptor class=runtime.unknown kind=PermissionDenied"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(homes.run(payload, "runtimePrepare", prepare_argument(c.home), c.flags), HasSubstr(c.expected))
        << c.home << " " << (c.flags.empty() ? "" : c.flags[0]);
  }

  // The home is now bound to 1.4.0 and a 1.3.9 payload is started on it. Both versions must appear
  // in the refusal.
  PayloadFixture& newer = homes.payload("1.4.0");
  register_home(home, Lifecycle::manual, &newer);
  EXPECT_THAT(homes.run(homes.payload("1.3.9"), "runtimePrepare", prepare_argument()),
              HasSubstr("check=admit.binding class=runtime.downgrade_refused kind=PermissionDenied registered=1.4.0 "
                        "installed=1.3.9"));

  // The copy has the same bytes and sits in the same folder, so a refusal here cannot come from a
  // changed program.
  fs::copy_file(payload.path() / "vornd", payload.path() / "VORND");
  auto upper = homes.start_program(payload.path() / "VORND", {"runtimePrepare", prepare_argument()});
  EXPECT_THAT(upper->wait_for("").value_or(""), HasSubstr("check=payload.root"));
}

// Compares a one-off prepare with a served daemon on the same home, then tries to take that home
// or a second lease while the daemon is alive.
TEST_F(Runtime, prepare_answers_the_identity_and_keeps_the_home_locked) {
  const std::string first = homes.run(payload, "runtimePrepare", prepare_argument());
  const std::string generation = text_member(first, "generation");
  // The whole line is compared, which fixes the member order and excludes extra members. The
  // generation is copied from the answer because it differs on each start.
  EXPECT_EQ(first, R"({"installId":")" + std::string(kId) + R"(","canonicalHome":")" + home.string() +
                       R"(","generation":")" + generation + R"("})");
  // A UUID in text form has 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(generation.size(), 36u);

  auto daemon = serve();
  const std::string again = text_member(prepared, "generation");
  EXPECT_EQ(text_member(prepared, "canonicalHome"), home.string());
  EXPECT_NE(again, generation);
  // The socket's name carries the generation, so two starts do not meet on one path.
  EXPECT_TRUE(fs::is_socket(homes.run_dir / "vorn" / ("vorn-native-" + again)));

  // Asking the same daemon for the same home again fails at the lock, since the lock it already
  // holds is not shared with a second prepare.
  EXPECT_THAT(ask(*daemon, "runtimePrepare " + prepare_argument()),
              HasSubstr("check=admit.lock class=runtime.unknown os=11 kind=PermissionDenied"));
  // A different, properly registered home gets past the lock and fails at the lease instead: the
  // process already has one, whichever home it is for.
  const fs::path other = homes.temp.path() / "other";
  ASSERT_TRUE(vorn::home::create_runtime_home(other.string()));
  register_home(other, Lifecycle::manual, nullptr, false);
  EXPECT_THAT(ask(*daemon, "runtimePrepare " + prepare_argument(other)),
              HasSubstr("check=admit.lease class=runtime.unknown kind=AlreadyExists"));
  // Neither refused prepare may disturb the lease that was granted first.
  EXPECT_EQ(ask(*daemon, "runtimeAssertCurrent"), "null");
  // The probe is a separate process, so this shows that the lock also holds outside the daemon.
  EXPECT_THAT(start_home_probe("try-lock", home)->wait_for("").value_or(""), StartsWith("error="));
}

TEST_F(Runtime, a_failed_native_peer_start_leaves_no_lease_behind) {
  auto daemon = serve("none", {"VORN_TEST_FAIL_NATIVE_PEER=1"});
  // The start fails at pairing, a step that a successful prepare also passes through.
  EXPECT_THAT(prepared, HasSubstr("check=pairing.start"));
  // The failed child is still held by the test, so set-up can succeed only if the lease was given
  // up on the failure path. The answer also keeps the registered install id.
  EXPECT_EQ(text_member(homes.setup(payload, home), "installId"), kId);
}

// A lease is revoked for good at the first failed check. The first half changes the registration
// record, the second swaps the folder that the lock belongs to.
TEST_F(Runtime, a_changed_registration_or_replaced_local_folder_revokes_the_lease) {
  auto daemon = serve();
  ASSERT_THAT(prepared, StartsWith("{"));
  const std::string registration = read_text(home / "local" / "runtime.json");
  register_home(home, Lifecycle::desktop, nullptr, false);
  // The first check after the change names what it found. Later ones report only that the lease is
  // revoked, so the order of these two lines matters.
  EXPECT_THAT(ask(*daemon, "runtimeAssertCurrent"), HasSubstr("check=lease.descriptor"));
  EXPECT_THAT(ask(*daemon, "runtimeAssertCurrent"), HasSubstr("check=lease.revoked"));
  // Putting back a byte-identical registration does not revive the lease, which shows that the
  // daemon remembers the revocation and does not merely compare the file again.
  register_home(home, Lifecycle::manual, nullptr, false);
  ASSERT_EQ(read_text(home / "local" / "runtime.json"), registration);
  EXPECT_THAT(ask(*daemon, "runtimeWriteToken x"), HasSubstr("check=lease.revoked"));
  // A revoked lease can still be closed, and after that the answer changes from revoked to absent.
  EXPECT_EQ(ask(*daemon, "runtimeClose"), "null");
  EXPECT_THAT(ask(*daemon, "runtimeAssertCurrent"), HasSubstr("check=lease.absent"));

  // The first daemon has not been told to exit, so this start also shows that closing a revoked
  // lease frees the home.
  auto second = serve();
  ASSERT_THAT(prepared, StartsWith("{"));
  // The replacement holds the same registration with owner-only permissions, so what differs is
  // the identity of the folder. The original is renamed and not deleted, and a check that looked
  // only at path and content would miss the swap.
  fs::copy(home / "local", home / "local-copy");
  fs::permissions(home / "local-copy", fs::perms::owner_all);
  fs::rename(home / "local", home / "local-old");
  fs::rename(home / "local-copy", home / "local");
  EXPECT_THAT(ask(*second, "runtimeAssertCurrent"), HasSubstr("check=lease.lock"));
}

// Publication is refused for each unsuitable endpoint and listener first, and only then allowed
// once. The refusals come first so that the missing instance file can prove that none of them
// wrote anything.
TEST_F(Runtime, publication_proves_the_listener_and_writes_the_instance_once) {
  auto daemon = serve();
  ASSERT_THAT(prepared, StartsWith("{"));
  const auto publish = [&](const std::string& host, std::uint16_t at) {
    return ask(*daemon, R"(runtimePublishReady {"endpoint":{"host":")" + host + R"(","port":)" + std::to_string(at) + "}}");
  };
  // Before publication a handshake is refused even with a well-formed nonce.
  EXPECT_THAT(ask(*daemon, "runtimeHandshake " + std::string(kNonce)), StartsWith(kUnavailable));
  // Only the exact loopback spellings will do: a host name, another loopback address and the long
  // form of ::1 are refused, and so is port 0, on which nothing can be reached.
  for (const auto& [host, at] : std::initializer_list<std::pair<std::string, std::uint16_t>>{
           {"localhost", 8123}, {"127.0.0.2", 8123}, {"0:0:0:0:0:0:0:1", 8123}, {"127.0.0.1", 0}}) {
    EXPECT_THAT(publish(host, at), HasSubstr("check=ready.endpoint class=runtime.unknown kind=PermissionDenied"))
        << host << ":" << at;
  }
  {
    // This port does have a listener, but it belongs to the test process, so an open port alone is
    // not enough. The enclosing block closes it before the next step.
    const TestListener foreign("127.0.0.1", 0, false);
    ASSERT_TRUE(foreign.ok());
    EXPECT_THAT(publish("127.0.0.1", foreign.port()), HasSubstr("check=ready.listener"));
  }
  const std::uint16_t own = static_cast<std::uint16_t>(std::stoi(ask(*daemon, "listen 127.0.0.1")));
  // A second socket on the same port could receive connections meant for the daemon, so both an
  // equal address and the wildcard address must block publication. Each listener is closed at the
  // end of its turn, which lets the later publication succeed.
  for (const char* second : {"127.0.0.1", "0.0.0.0"}) {
    const TestListener beside(second, own, true);
    ASSERT_TRUE(beside.ok()) << second;
    EXPECT_THAT(publish("127.0.0.1", own), HasSubstr("check=ready.listener")) << second;
  }
  EXPECT_FALSE(fs::exists(instance_file()));

  EXPECT_EQ(publish("127.0.0.1", own), "null");
  const std::string record = read_text(instance_file());
  EXPECT_EQ(mode_of(instance_file()), 0600u);
  // The program name in /proc/<pid>/stat stands in parentheses and may itself contain spaces or
  // parentheses, so fields are counted from the last closing one. Skipping it and the blank lands
  // on field 3.
  const std::string stat = read_text("/proc/" + std::to_string(daemon->pid()) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string ticks;
  // Each read overwrites ticks, so after fields 3 to 22 it holds field 22, the process start time
  // in clock ticks since boot.
  for (int field = 3; field <= 22; ++field) fields >> ticks;
  std::string boot = read_text("/proc/sys/kernel/random/boot_id");
  // Drops the newline that ends the boot id file, since the record holds the bare id.
  boot.pop_back();
  // The time cannot be predicted, so it is taken from the record itself and only its UTC ending is
  // checked.
  const std::string started_at = text_member(record, "started_at");
  EXPECT_THAT(started_at, EndsWith("Z"));
  // The rest comes from outside the record: the prepare answer, /proc and the signed manifest.
  // Comparing the complete text also fixes the order of the members.
  EXPECT_EQ(record, R"({"schema":"vorn-runtime-instance/v1","install_id":")" + std::string(kId) +
                        R"(","generation":")" + text_member(prepared, "generation") + R"(","pid":)" +
                        std::to_string(daemon->pid()) + R"(,"started_at":")" + started_at +
                        R"(","process_start":{"os":"linux","boot_id":")" + boot + R"(","start_ticks":")" + ticks +
                        R"("},"endpoint":{"host":"127.0.0.1","port":)" + std::to_string(own) +
                        R"(},"daemon_sha256":")" + payload.manifest().daemon.sha256 + R"("})");
  // A second publication is refused even for the same endpoint, and the record must stay byte for
  // byte as it was.
  EXPECT_THAT(publish("127.0.0.1", own), HasSubstr("check=ready.published"));
  EXPECT_EQ(read_text(instance_file()), record);
}

TEST_F(Runtime, a_served_daemon_keeps_the_ipv6_host_answers_handshakes_and_closes_on_shutdown) {
  auto daemon = serve("::1");
  ASSERT_THAT(prepared, StartsWith("{"));
  // The IPv6 host is recorded bare, without the brackets a URL would need.
  EXPECT_THAT(read_text(instance_file()), HasSubstr(R"("endpoint":{"host":"::1","port":)" + std::to_string(port) + "}"));
  // Set-up cannot register the home again while a daemon is serving it.
  EXPECT_THAT(homes.setup(payload, home), StartsWith("error: runtime registration unavailable"));

  const std::string answer = ask(*daemon, "runtimeHandshake " + std::string(kNonce));
  EXPECT_THAT(answer, StartsWith(R"({"app_version":"1.2.3",)"));
  EXPECT_THAT(answer, EndsWith(R"("target":"linux-x64"})"));
  EXPECT_THAT(answer, HasSubstr(R"("capabilities":["auth.loopback","auth.device_code","auth.install","engine.status",)"
                                R"("engine.install","profiles.managed","automation.scoped"])"));
  EXPECT_THAT(answer, HasSubstr(std::string(R"("nonce":")") + kNonce + "\""));
  // Both texts are near misses of the accepted nonce. The first adds padding. The second ends in 9
  // instead of 8: 43 characters carry 258 bits for 32 bytes, so the last two bits must be zero,
  // and 9 sets one of them.
  for (const char* bad : {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9"}) {
    EXPECT_THAT(ask(*daemon, std::string("runtimeHandshake ") + bad), StartsWith(kUnavailable)) << bad;
  }
  EXPECT_THAT(ask(*daemon, R"(checkDeviceVersion {"device_id":"A","sign_pub":"","kx_pub":"","hw_hash":"",)"
                           R"("platform":"linux","app_version":"1.2.4"})"),
              StartsWith(kUnavailable));
  EXPECT_THAT(ask(*daemon, R"(verifyGuiPeerRelease ["{}","",""])"),
              StartsWith("error: installed runtime payload unavailable"));
}

TEST_F(Runtime, shutdown_over_http_closes_the_lease_and_removes_this_generation) {
  auto daemon = serve("127.0.0.1");
  ASSERT_THAT(prepared, StartsWith("{"));
  ASSERT_TRUE(fs::exists(instance_file()));
  const std::string handshake = post(port, "/v1/runtime/handshake", std::string(R"({"nonce":")") + kNonce +
                                                                         R"(","protocol":"vorn-runtime/v1"})");
  EXPECT_THAT(handshake, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(handshake, HasSubstr(std::string(R"("nonce":")") + kNonce));
  // Shutdown is answered with 202 and an empty object before the process ends, so the client
  // receives a complete answer and the closing is observed separately below.
  EXPECT_THAT(post(port, "/v1/daemon/shutdown", "{}"), AllOf(StartsWith("HTTP/1.1 202"), EndsWith("\r\n\r\n{}")));
  EXPECT_EQ(daemon->wait_for("closed").value_or(""), "closed");
  // The file and the lock are examined only after the process has exited, otherwise the checks
  // would race with its clean-up.
  const auto status = daemon->wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_FALSE(fs::exists(instance_file()));
  // Another process can now take the lock, so nothing of the lease outlives the daemon.
  EXPECT_EQ(start_home_probe("try-lock", home)->wait_for("").value_or(""), "locked");
}

TEST_F(Runtime, close_keeps_another_generations_record_and_a_second_close_is_null) {
  auto daemon = serve("127.0.0.1");
  ASSERT_THAT(prepared, StartsWith("{"));
  const std::string other = R"({"schema":"vorn-runtime-instance/v1","generation":"6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f"})";
  // Stands in the place of the daemon's own record and names a different generation. Close must
  // compare generations before removing, or it would delete the record of a daemon that came
  // later.
  write_text(instance_file(), other);
  EXPECT_EQ(ask(*daemon, "runtimeClose"), "null");
  // Closing without a lease is not an error, so callers may repeat it.
  EXPECT_EQ(ask(*daemon, "runtimeClose"), "null");
  EXPECT_EQ(read_text(instance_file()), other);
  EXPECT_THAT(ask(*daemon, "runtimeAssertCurrent"), HasSubstr("check=lease.absent"));
}

TEST_F(Runtime, records_are_bounded_and_written_private) {
  auto daemon = serve();
  ASSERT_THAT(prepared, StartsWith("{"));
  EXPECT_EQ(ask(*daemon, "runtimeReadJournal"), "null");
  // Exactly 1048576 bytes is the largest session accepted, and the refused table below tries
  // 1048577. Device keys are tested the same way with 16384 and 16385.
  EXPECT_EQ(ask(*daemon, "runtimeWriteSession " + std::string(1048576, 's')), "null");
  EXPECT_EQ(ask(*daemon, "runtimeWriteJournal {\"pending\":true}"), "null");
  EXPECT_EQ(ask(*daemon, "runtimeReadJournal"), "{\"pending\":true}");
  EXPECT_EQ(ask(*daemon, "runtimeWriteDeviceKeys " + std::string(16384, 'k')), "null");
  EXPECT_EQ(ask(*daemon, "runtimeWriteToken " + std::string(64, 'a')), "null");
  const struct {
    std::string line;
    std::string rendering;
  } refused[] = {
      {"runtimeWriteSession " + std::string(1048577, 's'), "check=record.session class=runtime.unknown kind=InvalidInput"},
      {"runtimeWriteSession ", "check=record.session class=runtime.unknown kind=InvalidInput"},
      {"runtimeWriteDeviceKeys " + std::string(16385, 'k'), "check=record.device_keys"},
      {"runtimeWriteToken ", "check=record.token"},
  };
  // The trace is cut to 30 characters because a failing session case would otherwise print more
  // than a megabyte.
  for (const auto& r : refused) EXPECT_THAT(ask(*daemon, r.line), HasSubstr(r.rendering)) << r.line.substr(0, 30);
  for (const fs::path& file : {home / "cloud" / "session.json", home / "cloud" / "auth-pending.json",
                               home / "device" / "keys.json", home / "vornd.token"}) {
    EXPECT_EQ(mode_of(file), 0600u) << file;
  }
  // The refused writes above, too long and empty, must leave the last good session untouched.
  EXPECT_EQ(read_text(home / "cloud" / "session.json"), std::string(1048576, 's'));

  write_text(home / "device" / "x", "x");
  // The mode is set explicitly so that the umask of the test run cannot make the file private by
  // accident.
  fs::permissions(home / "device" / "x", fs::perms(0644));
  EXPECT_THAT(ask(*daemon, "runtimeVerifyPrivate " + (home / "device" / "x").string()),
              HasSubstr("class=runtime.home_unprotected reason=foreign_ace kind=PermissionDenied"));
  // This daemon was started without a listener and has published nothing. The same request to the
  // listening daemon in the IPv6 test gets past this answer and fails on the payload instead.
  EXPECT_THAT(ask(*daemon, R"(verifyGuiPeerRelease ["{}","",""])"), StartsWith(kUnavailable));
}

}  // namespace
