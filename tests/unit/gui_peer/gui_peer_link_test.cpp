// The desktop's GUI peer link against the daemon test program, run as "vornd" from
// a signed payload on a home of its own (set up, served, a device set). This test
// program is the desktop: the release it presents names its own executable's
// digest. Broken daemons come from the scenario's GUI peer script.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/gui_peer_link.hpp"
#include "client/session_delivery_hooks.hpp"
#include "daemon_homes.hpp"
#include "desktop_release_fixture.hpp"
#include "home/record_writer.hpp"
#include "json/reader.hpp"
#include "native_peer_support.hpp"
#include "platform/tcp_socket.hpp"
#include "records/device.hpp"
#include "runtime_error/runtime_error.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vorn::client::DesktopReleaseTexts;
using vorn::client::GuiPeerLink;
using vorn::runtime::ErrorKind;
using vorn::runtime::IoError;
using Clock = std::chrono::steady_clock;

// The base64 fields have the length of 32 encoded bytes, 43 characters and one padding sign. The
// last character carries four real bits, so its low two bits must be zero, as they are for A (0)
// and E (4).
const vorn::records::Device kDevice{"ABCDEFGHIJKLMNOPQRSTUVWXYZ", std::string(43, 'A') + "=",
                                    std::string(43, 'E') + "=", std::string(64, 'c'), "linux", "1.2.3"};
const std::string kToken = std::string(32, '7') + std::string(32, 'c');
const std::string kBody = R"({"session":"ab"})";
// Stands for a generation other than the running daemon's in the HelloAck cases.
const std::string kOtherUuid = "5d1e3c0a-7b2f-4e6d-8a9c-0f1e2d3c4b5a";

// The message comes first, then the OS code, then the kind, so a test that compares this text
// exactly also proves that the error carried a message.
std::string text_of(const IoError& error) {
  if (const auto* message = error.message()) return *message;
  if (const auto* os = error.os_error()) return "os " + std::to_string(os->code);
  return "kind " + std::to_string(static_cast<int>(error.kind()));
}

// Text that does not parse, an absent member and a member that is not a string all give an empty
// string, so callers check for empty where the value matters.
std::string member(const std::string& json, const std::string& name) {
  const auto value = vorn::json::parse_json_value(json);
  const auto* found = value ? value->find(name) : nullptr;
  return found && found->as_text() ? *found->as_text() : std::string();
}

// The daemon's peer threads ("vorn-native-pair" as the kernel cuts it).
int pair_threads(const ChildProcess& daemon) {
  // If the process is gone, opening the directory sets `ec` and the loop has nothing to visit,
  // which gives 0.
  int count = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(daemon.pid()) + "/task", ec)) {
    // The kernel keeps 15 characters of a thread name, so the 16-character name loses its last
    // letter, and comm ends with a newline.
    if (read_text(task.path() / "comm") == "vorn-native-pai\n") ++count;
  }
  return count;
}

// Gives a listening descriptor, or -1 if the path cannot be bound. The listener is non-blocking,
// so accepting with nobody waiting returns at once.
int listen_at(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave one byte of sun_path free: the terminator comes from the zeroed structure,
  // not from this copy.
  std::memcpy(addr.sun_path, path.c_str(), path.string().size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A listener of this process in place of the daemon's socket file.
class StandInSocket {
 public:
  explicit StandInSocket(const fs::path& path) {
    // bind refuses a path that exists. The daemon keeps its own listening socket, but new connects
    // to this path now arrive here.
    fs::remove(path);
    fd_ = listen_at(path);
  }
  ~StandInSocket() { ::close(fd_); }
  StandInSocket(const StandInSocket&) = delete;
  StandInSocket& operator=(const StandInSocket&) = delete;

  [[nodiscard]] bool listening() const { return fd_ >= 0; }
  // Whether anyone has connected: a connect completes into the backlog at once.
  [[nodiscard]] bool connected() const {
    // An empty backlog makes this fail at once. A connection found is taken off the backlog, so a
    // second call does not report it again.
    const int accepted = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) return false;
    ::close(accepted);
    return true;
  }

 private:
  int fd_ = -1;
};

// Another process listening at the daemon's socket path: it takes one connection
// and tells how many bytes came before the other end closed.
class ForeignListener {
 public:
  // The child reports over a pipe: first one byte, 'r' once it listens or 'x' if it cannot, then
  // the byte count as decimal text. If the pipe or the fork fails, ready() stays false.
  explicit ForeignListener(const fs::path& path) {
    fs::remove(path);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      const int fd = listen_at(path);
      const char ready = fd >= 0 ? 'r' : 'x';
      (void)!::write(report[1], &ready, 1);
      // The listener is non-blocking, so the child waits here, without a time limit, until there
      // is a connection to accept.
      pollfd p{fd, POLLIN, 0};
      (void)::poll(&p, 1, -1);
      // On Linux the accepted socket does not inherit the non-blocking flag, so the reads below
      // block until the peer closes.
      const int connection = ::accept4(fd, nullptr, nullptr, 0);
      long total = 0;
      char buffer[256];
      for (ssize_t n; (n = ::read(connection, buffer, sizeof buffer)) > 0;) total += n;
      const std::string count = std::to_string(total);
      (void)!::write(report[1], count.data(), count.size());
      ::_exit(0);
    }
    ::close(report[1]);
    report_ = report[0];
    char ready = 0;
    // Blocks until the child has bound the path, so a pairing started after the constructor cannot
    // run ahead of the listener.
    ready_ = ::read(report_, &ready, 1) == 1 && ready == 'r';
  }
  // The child may still be in its unlimited poll if nobody connected, so it is killed, then reaped
  // so that no zombie stays behind.
  ~ForeignListener() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (report_ >= 0) ::close(report_);
  }
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  [[nodiscard]] bool ready() const { return ready_; }
  // The bytes it received, once its connection closed.
  [[nodiscard]] std::string received() const {
    std::string out;
    char buffer[32];
    // The parent closed its write end, so this loop ends when the child exits. That takes one
    // connection opened and closed; without one the call would block.
    for (ssize_t n; (n = ::read(report_, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
  bool ready_ = false;
};

// Sets up a home and a signed release before each test; the test then calls serve() to start a
// daemon on them and pair() to link to it. serve() may be called again once the previous daemon
// has been dropped, and it refreshes `generation` and `socket_path` for the new one.
class GuiPeerLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto set_up = homes.setup(payload, home);
    ASSERT_THAT(set_up, StartsWith(R"({"installId")"));
    install_id = member(set_up, "installId");
    ASSERT_TRUE(vorn::home::write_token_record(home.string(), kToken + "\n"));
    const std::string exe = read_link("/proc/self/exe");
    // Signed with the key whose public half `key_` puts in the environment, and tied to the
    // payload the daemon is started from.
    release = make_desktop_release(daemon_release_key(), payload.manifest(), file_sha256_hex(exe));
  }

  static std::string read_link(const char* path) {
    std::error_code ec;
    return fs::read_symlink(path, ec).string();
  }

  // The daemon on `host` with its device set and `script` as its scenario's
  // "gui_peer" member when given.
  void serve(const std::string& host = "127.0.0.1", const std::string& script = {},
             std::vector<std::string> env = {}) {
    // The script is raw JSON and goes in unquoted: {"silent_hello":true} becomes
    // {"record":"...","gui_peer":{"silent_hello":true}}. The counter gives each scenario its own
    // file, and `requests` is named as the record only when there is a script.
    if (!script.empty()) {
      const fs::path scenario = homes.temp.path() / ("scenario-" + std::to_string(++scenarios_) + ".json");
      write_text(scenario, R"({"record":")" + requests.string() + R"(","gui_peer":)" + script + "}");
      env.push_back("VORND_TEST_SCENARIO=" + scenario.string());
    }
    env.push_back("VORN_TEST_PERMIT_FRAMES=" + frames.string());
    env.push_back("VORN_TEST_PEER_WINDOW_MS=30000");
    env.push_back("VORN_TEST_REQUEST_WINDOW_MS=30000");
    daemon = homes.start(payload, {"serve", R"({"home":")" + home.string() + R"("})", host}, env);
    // The daemon's first line is a JSON object holding its generation. The fallback text does not
    // start with a brace, so silence fails the next assertion.
    const auto prepared = daemon->wait_for("").value_or("(no output)");
    ASSERT_THAT(prepared, StartsWith("{"));
    generation = member(prepared, "generation");
    ASSERT_FALSE(generation.empty()) << prepared;
    // The second line must be something other than "0"; no line at all counts as "0".
    ASSERT_NE(daemon->wait_for("").value_or("0"), "0");
    // The socket's name contains the generation, so the path is known only after the daemon's
    // first line has been read.
    socket_path = homes.run_dir / "vorn" / ("vorn-native-" + generation);
    ASSERT_EQ(op("runtimeSetDevice " + kDevice.to_json()), "null");
  }

  // The daemon's answer to an operation, passing over its connection lines.
  std::string op(const std::string& line) {
    // A fatal assertion cannot be used in a function that returns a value, so a failed send is
    // recorded and the loop still looks for an answer.
    EXPECT_TRUE(daemon->send(line));
    for (;;) {
      auto next = daemon->wait_for("");
      if (!next) return "(no output)";
      if (!next->starts_with("registered ") && !next->starts_with("permitted ")) return *next;
    }
  }

  [[nodiscard]] DesktopReleaseTexts texts() const { return {release.release, release.sums, release.signature}; }

  vorn::runtime::IoResult<std::unique_ptr<GuiPeerLink>> pair(const DesktopReleaseTexts& with) {
    return vorn::client::gui_peer_pair(home.string(), nullptr, with);
  }
  vorn::runtime::IoResult<std::unique_ptr<GuiPeerLink>> pair() { return pair(texts()); }

  // The HelloAck the daemon would send, as text, with `generation_text`.
  [[nodiscard]] std::string ack_text(const std::string& generation_text) const {
    // Only the generation varies; the other fields are the ones this fixture's daemon runs with,
    // so a foreign generation is the single thing wrong with the result.
    return vorn::records::HelloAck{"vorn-gui-peer/v1", install_id, generation_text, home.string(), kDevice}.to_json();
  }

  // Turns text into a JSON string literal, so a malformed acknowledgement can travel inside the
  // scenario without making the scenario itself malformed.
  static std::string quoted(const std::string& text) { return vorn::json::to_compact_text(vorn::json::JsonValue(text)); }

  ScopedEnv key_{"VORN_TEST_RUNTIME_RELEASE_KEY", daemon_release_key().public_key().c_str()};
  // The sanitized program proves processes slowly on a loaded machine; the cases
  // that time a wait narrow it again.
  ScopedEnv peer_window_{"VORN_TEST_PEER_WINDOW_MS", "30000"};
  ScopedEnv request_window_{"VORN_TEST_REQUEST_WINDOW_MS", "30000"};
  // The order of members matters from here: the environment entries and paths below are built from
  // `homes`. The daemon is declared after them, so it is destroyed before the folders and the
  // environment it runs with.
  DaemonHomes homes{"vornd-gui-peer-link"};
  ScopedEnv data_env_{"XDG_DATA_HOME", homes.data.c_str()};
  ScopedEnv run_env_{"XDG_RUNTIME_DIR", homes.run_dir.c_str()};
  PayloadFixture& payload = homes.payload("1.2.3");
  fs::path home = homes.temp.path() / "home";
  fs::path frames = homes.temp.path() / "frames.txt";
  fs::path requests = homes.temp.path() / "requests.txt";
  DesktopReleaseFiles release;
  std::string install_id;
  std::unique_ptr<ChildProcess> daemon;
  std::string generation;
  fs::path socket_path;

 private:
  int scenarios_ = 0;
};

TEST_F(GuiPeerLinkTest, a_link_checks_until_the_daemon_goes_and_dropping_it_ends_the_daemons_session) {
  serve();
  auto link = pair();
  ASSERT_TRUE(link) << text_of(link.error());
  // The check can be repeated on a live link; later tests rely on that after a delivery.
  EXPECT_TRUE(vorn::client::check_gui_peer_link(**link));
  EXPECT_EQ((*link)->install_id, install_id);
  EXPECT_EQ(vorn::json::to_compact_text((*link)->device), vorn::json::to_compact_text(kDevice.to_json_value()));
  EXPECT_FALSE((*link)->pipe.server_end);
  EXPECT_EQ(pair_threads(*daemon), 1);
  // This resets the unique_ptr held in the result, which destroys the link itself; the result
  // object stays.
  link->reset();
  // The daemon notices the dropped link in its own time, so the thread count is polled rather than
  // read once.
  EXPECT_TRUE(eventually([&] { return pair_threads(*daemon) == 0; }));

  // A second link fails its check once the daemon closes the loopback connection,
  // a third once the daemon is gone.
  auto closed = pair();
  ASSERT_TRUE(closed) << text_of(closed.error());
  // The count is 1 because the first link is already gone and only the second has a connection
  // open.
  EXPECT_EQ(op("closeConnections"), "closed 1");
  EXPECT_TRUE(eventually([&] { return !vorn::client::check_gui_peer_link(**closed); }));
  // The polling above throws its errors away, so the check runs once more to look at the error's
  // kind.
  const auto after_close = vorn::client::check_gui_peer_link(**closed);
  ASSERT_FALSE(after_close);
  EXPECT_TRUE(vorn::runtime::is_runtime_unavailable(after_close.error())) << text_of(after_close.error());

  auto killed = pair();
  ASSERT_TRUE(killed) << text_of(killed.error());
  daemon->signal(SIGKILL);
  // After the exit the kernel has closed the daemon's sockets, so a single check is enough here,
  // without polling.
  ASSERT_TRUE(daemon->wait_exit());
  EXPECT_FALSE(vorn::client::check_gui_peer_link(**killed));
}

TEST_F(GuiPeerLinkTest, release_texts_out_of_bounds_or_another_executable_fail_before_the_pipe_is_opened) {
  serve();
  // Replaces the daemon's socket file before any pairing, so an attempt to open the pipe would
  // show up in connected() at the end.
  const StandInSocket stand_in(socket_path);
  ASSERT_TRUE(stand_in.listening());
  // 131,073 is 128 KiB plus one byte. Each case changes one text and leaves the other two valid,
  // so the failure belongs to that text.
  const std::string big_sums(131073, 'x');
  const struct {
    const char* label;
    DesktopReleaseTexts texts;
  } out_of_bounds[] = {
      {"empty release", {"", release.sums, release.signature}},
      {"empty sums", {release.release, "", release.signature}},
      {"empty signature", {release.release, release.sums, ""}},
      {"sums of 131,073 bytes", {release.release, big_sums, release.signature}},
  };
  for (const auto& c : out_of_bounds) {
    const auto paired = pair(c.texts);
    ASSERT_FALSE(paired) << c.label;
    EXPECT_EQ(text_of(paired.error()), "installed runtime payload unavailable") << c.label;
  }

  // This release is well formed and signed with the right key, but names 64 times 'a' as the
  // executable's digest, so only the comparison with the running program can reject it.
  const auto other = make_desktop_release(daemon_release_key(), payload.manifest(), std::string(64, 'a'));
  const auto mismatched = pair({other.release, other.sums, other.signature});
  ASSERT_FALSE(mismatched);
  EXPECT_TRUE(vorn::runtime::is_runtime_unavailable(mismatched.error())) << text_of(mismatched.error());
  // Asked last, so it covers the four cases in the table as well as the mismatched release.
  EXPECT_FALSE(stand_in.connected());
}

TEST_F(GuiPeerLinkTest, another_process_listening_at_the_socket_path_fails_the_pairing_unspoken_to) {
  serve();
  // Must come after serve(), because it takes over the path that the daemon has bound by then.
  const ForeignListener foreign(socket_path);
  ASSERT_TRUE(foreign.ready());
  const auto paired = pair();
  ASSERT_FALSE(paired);
  EXPECT_TRUE(vorn::runtime::is_runtime_unavailable(paired.error())) << text_of(paired.error());
  // "0" says two things: the desktop did connect, and it closed again without sending a byte.
  EXPECT_EQ(foreign.received(), "0");
}

TEST_F(GuiPeerLinkTest, a_daemon_silent_after_the_hello_fails_the_pairing_at_the_three_second_deadline) {
  serve("127.0.0.1", R"({"silent_hello":true})");
  // A null value removes the 30-second window for this process alone; the daemon was started with
  // its own copy and keeps it.
  const ScopedEnv narrow("VORN_TEST_PEER_WINDOW_MS", nullptr);
  const auto started = Clock::now();
  const auto paired = pair();
  const auto elapsed = Clock::now() - started;
  ASSERT_FALSE(paired);
  EXPECT_EQ(text_of(paired.error()), "native channel closed");
  EXPECT_EQ(paired.error().kind(), ErrorKind::TimedOut);
  // The lower bound leaves 100 ms of slack under three seconds. The upper one is wide because the
  // time covers the whole pairing, including the steps before the hello.
  EXPECT_GE(elapsed, std::chrono::milliseconds(2900));
  EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST_F(GuiPeerLinkTest, hello_acks_out_of_form_or_of_another_generation_fail_the_pairing) {
  // Every acknowledgement built from this or from `head` also names the wrong generation. A
  // reader's message in the result therefore shows that the form is judged before the generation
  // is compared.
  const std::string good = ack_text(kOtherUuid);
  const std::string device = kDevice.to_json();
  // The object is left open on purpose, so each case can add its own members and close it, or
  // close it with the device missing.
  const std::string head = R"({"schema":"vorn-gui-peer/v1","install_id":")" + install_id + R"(","generation":")" +
                           kOtherUuid + R"(","home":")" + home.string() + R"(")";
  const struct {
    const char* label;
    std::string ack;
    const char* message;  // the reader's, or empty for "runtime unavailable"
  } cases[] = {
      {"a frame of 16,385 bytes", std::string(16385, ' '), ""},
      {"an extra key", head + R"(,"device":)" + device + R"(,"extra":"x"})", "unknown field `extra`"},
      {"a repeated key", head + R"(,"home":"x","device":)" + device + "}", "duplicate field `home`"},
      {"a missing key", head + "}", "missing field `device`"},
      {"characters after the object", good + " x", "trailing characters"},
      {"another generation", good, ""},
  };
  for (const auto& c : cases) {
    // The scenario reaches the daemon through its environment at start, so each case needs a new
    // daemon; the old one is dropped at the end of the round, before the home is served again.
    serve("127.0.0.1", R"({"hello_ack":)" + quoted(c.ack) + "}");
    const auto paired = pair();
    ASSERT_FALSE(paired) << c.label;
    if (*c.message == '\0') {
      EXPECT_TRUE(vorn::runtime::is_runtime_unavailable(paired.error())) << c.label << ": " << text_of(paired.error());
    } else {
      EXPECT_EQ(paired.error().kind(), ErrorKind::InvalidData) << c.label;
      EXPECT_THAT(text_of(paired.error()), HasSubstr(c.message)) << c.label;
    }
    daemon.reset();
  }
}

class Delivery : public GuiPeerLinkTest {
 protected:
  // The PermitRequest the link must write for its connection.
  static std::string expected_frame(const GuiPeerLink& link, const std::string& body) {
    // The addresses are read from the link's own socket, so the frame must describe the very
    // connection the request will use. Key order matters, since the test compares whole text; for
    // kBody the body_length is 16.
    const int fd = link.connection.stream.socket.get();
    const auto local = vorn::platform::socket_local_address(fd).value();
    const auto remote = vorn::platform::socket_remote_address(fd).value();
    const auto end = [](const vorn::platform::SocketAddress& a) {
      return R"({"host":")" + vorn::platform::address_host_text(a) + R"(","port":)" + std::to_string(a.port) + "}";
    };
    return R"({"method":"POST","path":"/v1/licence/session","body_sha256":")" + sha256_hex(body) +
           R"(","body_length":)" + std::to_string(body.size()) + R"(,"socket":{"local":)" + end(local) +
           R"(,"remote":)" + end(remote) + "}}";
  }
};

TEST_F(Delivery, the_session_record_goes_under_a_permit_for_its_digest_and_the_reply_comes_back) {
  for (const std::string host : {"127.0.0.1", "::1"}) {
    // A frame left by the previous host would break both the check that no frame exists yet and
    // the exact comparison below.
    fs::remove(frames);
    serve(host);
    auto link = pair();
    ASSERT_TRUE(link) << host << ": " << text_of(link.error());
    GuiPeerLink& l = **link;
    EXPECT_EQ(l.connection.stream.pair.local.family,
              host == "::1" ? vorn::platform::TcpFamily::ipv6 : vorn::platform::TcpFamily::ipv4);

    // One byte over 16 KiB, and below an empty body: both must be refused without spoiling the
    // link, which then delivers kBody.
    const std::string too_long(16385, 'x');
    for (const std::string& refused : {too_long, std::string()}) {
      const auto sent = vorn::client::deliver_session_over_peer(l, refused);
      ASSERT_FALSE(sent) << host;
      EXPECT_TRUE(vorn::runtime::is_runtime_unavailable(sent.error())) << host;
    }
    // No frames file means that the refused bodies did not even lead to a permit request.
    EXPECT_FALSE(fs::exists(frames)) << host;

    const auto reply = vorn::client::deliver_session_over_peer(l, kBody);
    ASSERT_TRUE(reply) << host << ": " << text_of(reply.error());
    EXPECT_EQ(reply->view(), R"({"ok":true})") << host;
    const auto permitted = daemon->wait_for("permitted ").value_or("");
    EXPECT_THAT(permitted, ::testing::EndsWith(" " + sha256_hex(kBody))) << host;
    // The file must hold this one line and nothing else, so one delivery asks for exactly one
    // permit.
    EXPECT_EQ(read_text(frames), expected_frame(l, kBody) + "\n") << host;
    EXPECT_THAT(read_text(frames), HasSubstr(R"("local":{"host":")" + host + R"(",)")) << host;
    // The link stays in place for the next hand-over.
    EXPECT_TRUE(vorn::client::check_gui_peer_link(l)) << host;
    link->reset();
    daemon.reset();
  }
}

TEST_F(Delivery, a_permit_ack_out_of_form_fails_the_delivery_before_any_request) {
  const std::string permit = "8f0e6a2c-1b3d-4e5f-9a7b-6c5d4e3f2a1b";
  std::string padded = R"({"permit":")" + permit + R"("})";
  // The object takes 49 characters, so 976 spaces follow it. Trailing spaces are legal JSON, which
  // leaves the length, one byte over 1 KiB, as the only thing wrong.
  padded.resize(1025, ' ');
  const struct {
    const char* label;
    std::string ack;
  } cases[] = {
      {"1,025 bytes", padded},
      {"upper case", R"({"permit":"8F0E6A2C-1B3D-4E5F-9A7B-6C5D4E3F2A1B"})"},
      {"version 1", R"({"permit":"8f0e6a2c-1b3d-1e5f-9a7b-6c5d4e3f2a1b"})"},
      {"another key", R"({"permit":")" + permit + R"(","x":1})"},
  };
  for (const auto& c : cases) {
    // The record is read as a whole afterwards, so requests from an earlier case must not be in
    // it.
    fs::remove(requests);
    serve("127.0.0.1", R"({"permit_ack":)" + quoted(c.ack) + "}");
    auto link = pair();
    ASSERT_TRUE(link) << c.label << ": " << text_of(link.error());
    const auto reply = vorn::client::deliver_session_over_peer(**link, kBody);
    ASSERT_FALSE(reply) << c.label;
    // The handshake is the only request the daemon ever saw.
    const std::string seen = read_text(requests);
    // Finding the handshake shows that recording works; without it, the missing session request
    // could just mean an empty file.
    EXPECT_THAT(seen, HasSubstr("/v1/runtime/handshake")) << c.label;
    EXPECT_THAT(seen, ::testing::Not(HasSubstr("/v1/licence/session"))) << c.label;
    link->reset();
    daemon.reset();
  }
}

TEST_F(Delivery, a_daemon_closing_the_pipe_on_the_permit_request_fails_the_delivery_and_the_next_check) {
  serve("127.0.0.1", {}, {"VORN_TEST_CLOSE_ON_PERMIT_REQUEST=1"});
  auto link = pair();
  ASSERT_TRUE(link) << text_of(link.error());
  EXPECT_FALSE(vorn::client::deliver_session_over_peer(**link, kBody));
  const auto checked = vorn::client::check_gui_peer_link(**link);
  ASSERT_FALSE(checked);
  // An error need not carry an OS code, so the pointer is checked before it is read.
  ASSERT_NE(checked.error().os_error(), nullptr) << text_of(checked.error());
  EXPECT_EQ(checked.error().os_error()->code, EPIPE);
}

// The hook below captures nothing, so it reaches the daemon through this pointer, which must be
// set before the delivery starts.
ChildProcess* g_exiting_daemon = nullptr;

TEST_F(Delivery, a_daemon_gone_once_it_answered_fails_the_final_check_and_the_reply_is_withheld) {
  serve();
  auto link = pair();
  ASSERT_TRUE(link) << text_of(link.error());
  // The daemon exits between its answer and the check after it.
  g_exiting_daemon = daemon.get();
  vorn::client::set_before_final_link_check([] {
    // Waiting for the exit after the signal makes sure the final check meets a dead process, not
    // one still going down.
    g_exiting_daemon->signal(SIGKILL);
    (void)g_exiting_daemon->wait_exit();
  });
  const auto reply = vorn::client::deliver_session_over_peer(**link, kBody);
  // Cleared before the assertions, because a fatal one returns from the test and would leave the
  // hook in place for the next.
  vorn::client::set_before_final_link_check(nullptr);
  ASSERT_FALSE(reply);
  EXPECT_FALSE(daemon->running());
  // The permit line shows that the daemon had accepted this body before it died, so the failure
  // came after the permit and not from a refusal.
  EXPECT_THAT(daemon->wait_for("permitted ").value_or(""), ::testing::EndsWith(" " + sha256_hex(kBody)));
}

}  // namespace
