// The loopback request path: the wire work alone (request bytes, one send and
// the reads of a small answer on a loopback connection, the head's rules), and a
// whole request to a served daemon, whose re-checks of the daemon before every
// read and write are the bulk of its cost; once more with 1,500 idle processes
// running beside it, which must not make it dearer. The anchors are bare
// Boost.Beast GETs for the same answer from a plain loopback listener, on a new and
// on a kept connection. The ratios print after the report:
//   taskset -c 2 client_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <string>
#include <thread>
#include <vector>

#include "anchor_ratio.hpp"
#include "client/discovery.hpp"
#include "client/http_wire.hpp"
#include "client/request.hpp"
#include "daemon_homes.hpp"
#include "home/record_writer.hpp"
#include "platform/error_kind.hpp"
#include "scoped_env.hpp"

namespace {

// The announced length must equal the two bytes of "{}", because readers stop at that count and a
// kept connection would otherwise fall out of step. No "Connection: close" is sent, so one
// connection can carry many exchanges.
const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: application/json\r\n\r\n{}";
const std::string kToken(64, 'a');

// A loopback listener answering every request head with kAnswer, one connection
// after another.
class AnsweringListener {
 public:
  // The port stays zero in the address, which lets the kernel choose a free one; getsockname then
  // reads it back.
  AnsweringListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    // Started last, once the socket listens and the port is known, so the thread never sees a
    // half-built object.
    thread_ = std::thread([this] { answer(); });
  }
  // Shutting the socket down wakes a thread blocked in accept, which then fails and ends the loop.
  // The join also waits for a connection still being served, so clients must have closed theirs by
  // then.
  ~AnsweringListener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  AnsweringListener(const AnsweringListener&) = delete;
  AnsweringListener& operator=(const AnsweringListener&) = delete;
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  // Connections are served in turn on this one thread: a second client waits in the backlog until
  // the first one closes.
  void answer() const {
    for (;;) {
      const int connection = ::accept(fd_, nullptr, nullptr);
      if (connection < 0) return;
      serve(connection);
    }
  }

  static void serve(int connection) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      const auto n = ::read(connection, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      // Works on whatever has arrived: a head split over two reads waits in the buffer, and two
      // heads in one read get two answers. Bytes after the blank line count as the start of the
      // next head, so requests must have no body.
      for (auto end = buffer.find("\r\n\r\n"); end != std::string::npos; end = buffer.find("\r\n\r\n")) {
        buffer.erase(0, end + 4);
        if (::write(connection, kAnswer.data(), kAnswer.size()) <= 0) break;
      }
    }
    ::close(connection);
  }

  int fd_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Tells "nothing to read yet", after which the exchange tries again, from a real receive error.
bool blocked(const vorn::platform::OsError& e) {
  return vorn::platform::os_error_kind(e) == vorn::platform::ErrorKind::WouldBlock;
}

void BM_WireExchange(benchmark::State& state) {
  // Declared before the socket so that it is destroyed after it: the listener's join returns once
  // the client side has closed.
  const AnsweringListener listener;
  const vorn::platform::SocketAddress address = {vorn::platform::TcpFamily::ipv4, {127, 0, 0, 1}, listener.port()};
  // Connected outside the timed loop, so the iterations measure exchanges on a connection that is
  // already open.
  auto socket = vorn::platform::connect_tcp(address, std::chrono::seconds(3)).value();
  const std::string host = vorn::client::host_value(address);
  for (auto _ : state) {
    const auto request = vorn::client::request_bytes({"GET", "/v1/browsers", host, kToken, "", std::nullopt});
    auto pending = request.bytes();
    while (!pending.empty()) {
      const auto sent = vorn::platform::send_some(socket.get(), pending);
      // A partial send leaves its tail for the next pass.
      if (sent) pending = pending.subspan(*sent);
    }
    vorn::SecretBytes buffer;
    // Room for the largest head is reserved up front, so growth within that limit needs no new
    // allocation.
    buffer.reserve(vorn::client::kResponseHeadLimit);
    std::optional<vorn::client::ResponseHead> head;
    std::size_t head_size = 0;
    // Reads until the head is parsed and the announced body has followed it. For kAnswer that is
    // 70 bytes of head and 2 of body, so the loop ends at 72.
    while (!head || buffer.size() < head_size + head->content_length) {
      const std::size_t start = buffer.size();
      buffer.resize(start + 1024);
      const auto got = vorn::platform::receive_some(socket.get(), buffer.mutable_bytes().subspan(start));
      // Cuts the buffer back to what really arrived, or to its old size when nothing did;
      // otherwise the unused part of the 1024 bytes would be counted as answer.
      buffer.resize(start + (got ? *got : 0));
      if (!got && !blocked(got.error())) state.SkipWithError("receive failed");
      if (!head) {
        if (const auto size = vorn::client::head_length(buffer.bytes())) {
          head_size = *size;
          head = vorn::client::parse_response_head(buffer.view().substr(0, head_size));
          if (!head) state.SkipWithError("head refused");
        }
      }
    }
    benchmark::DoNotOptimize(buffer.data());
  }
}
BENCHMARK(BM_WireExchange);

// A daemon served from a signed payload whose every answer is kAnswer, shared by
// every benchmark of the run. Its line a request is read and dropped.
struct ServedWireDaemon {
  ServedWireDaemon() {
    (void)homes.setup(payload, home);
    (void)vorn::home::write_token_record(home.string(), kToken);
    // The home, the token and the answer file must be in place before the start below, which hands
    // the daemon their paths.
    write_text(answer, kAnswer);
    daemon = homes.start(payload, {"serve", R"({"home":")" + home.string() + R"("})", "127.0.0.1", answer.string()});
    daemon->wait_for("");
    daemon->wait_for("");
    // Keeps the daemon's output pipe from filling up, which would block it in the middle of a run.
    // It starts after the waits above so that two readers never compete for the same output.
    drain = std::thread([this] { daemon->discard_output(); });
  }
  ~ServedWireDaemon() {
    // The kill comes first because it closes the daemon's end of the output, which lets the
    // draining thread finish and be joined.
    daemon->signal(SIGKILL);
    drain.join();
  }
  ServedWireDaemon(const ServedWireDaemon&) = delete;
  ServedWireDaemon& operator=(const ServedWireDaemon&) = delete;

  // Members are initialized in this order, and it matters: data, payload, home and answer all read
  // homes, and the release key is in the environment before any daemon starts.
  ScopedEnv key{"VORN_TEST_RUNTIME_RELEASE_KEY", daemon_release_key().public_key().c_str()};
  DaemonHomes homes{"vornd-client-bench"};
  ScopedEnv data{"XDG_DATA_HOME", homes.data.c_str()};
  PayloadFixture& payload = homes.payload("1.2.3");
  std::filesystem::path home = homes.temp.path() / "home";
  std::filesystem::path answer = homes.temp.path() / "answer.bin";
  std::unique_ptr<ChildProcess> daemon;
  std::thread drain;
};

ServedWireDaemon& served_daemon() {
  // Started on first use, so a run filtered to other benchmarks does not pay for a daemon.
  static ServedWireDaemon served;
  return served;
}

// Sleeping children of the benchmark ("sleep" programs, which share no memory with
// it and hold none of its descriptors), until the object goes.
class IdleProcesses {
 public:
  explicit IdleProcesses(int count) {
    char program[] = "/bin/sleep";
    char forever[] = "infinity";
    char* argv[] = {program, forever, nullptr};
    for (int i = 0; i < count; ++i) {
      pid_t pid = -1;
      // Stops at the first failure, such as a process limit, and keeps those already started; the
      // caller compares size() with what it asked for.
      if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) break;
      pids_.push_back(pid);
    }
  }
  ~IdleProcesses() {
    // All are killed before any is waited for, so they exit side by side. The wait then reaps
    // them, since zombies would stay in the process table during later benchmarks.
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  IdleProcesses(const IdleProcesses&) = delete;
  IdleProcesses& operator=(const IdleProcesses&) = delete;
  [[nodiscard]] std::size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

// Discovery and connecting happen once, before the timed loop, so each iteration is one request on
// the same open connection. Any failure marks the benchmark as skipped instead of reporting a
// time.
void send_requests(benchmark::State& state) {
  served_daemon();
  auto found = vorn::client::discover_runtime_instance(served_daemon().home.string());
  if (!found) return state.SkipWithError("discovery failed");
  // The discovered instance is moved into the connection and must not be used afterwards. The
  // limit is a point in time three seconds ahead, not a duration.
  auto connection = vorn::client::open_runtime_connection(std::move(*found),
                                                          std::chrono::steady_clock::now() + std::chrono::seconds(3));
  if (!connection) return state.SkipWithError("connection failed");
  // Nothing here triggers it; it supplies the flag that each request takes and must outlive the
  // loop.
  const vorn::client::CancelHandle cancel;
  for (auto _ : state) {
    auto body = vorn::client::send_runtime_request(*connection, "GET", "/v1/browsers", "", std::nullopt, cancel.flag());
    if (!body) return state.SkipWithError("request failed");
    benchmark::DoNotOptimize(body->data());
  }
}

void BM_SendRuntimeRequest(benchmark::State& state) { send_requests(state); }
BENCHMARK(BM_SendRuntimeRequest)->Unit(benchmark::kMicrosecond);

void BM_SendRuntimeRequestAmongIdleProcesses(benchmark::State& state) {
  // Brings the daemon up before the idle processes exist, so its start is not slowed by them.
  served_daemon();
  const IdleProcesses idle(1500);
  // A smaller crowd would give a figure that does not match the benchmark's name, so the run is
  // skipped. The processes live until this function returns, which covers the whole measurement.
  if (idle.size() != 1500) return state.SkipWithError("could not start 1500 processes");
  send_requests(state);
}
BENCHMARK(BM_SendRuntimeRequestAmongIdleProcesses)->Unit(benchmark::kMicrosecond);

namespace beast = boost::beast;
namespace http = beast::http;
using boost::asio::ip::tcp;

// The anchors' server: a bare loopback listener with the daemon's answer, so the
// anchors time Beast and the loopback, not the daemon's own accept loop.
std::uint16_t anchor_port() {
  // Shared by both anchors and kept until the program exits. Since it serves one connection at a
  // time, each anchor has to close its socket before the other can be answered.
  static const AnsweringListener listener;
  return listener.port();
}

http::request<http::empty_body> beast_get(std::uint16_t port) {
  // Beast writes HTTP/1.1 as 11. That version keeps connections open by default, so the same
  // request suits both anchors.
  http::request<http::empty_body> request(http::verb::get, "/v1/browsers", 11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  request.set(http::field::authorization, "Bearer " + kToken);
  return request;
}

bool beast_exchange(tcp::socket& socket, const http::request<http::empty_body>& request) {
  beast::error_code ec;
  http::write(socket, request, ec);
  if (ec) return false;
  // The buffer is dropped after each exchange, which loses nothing because the listener sends one
  // answer per request and none ahead of time.
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response, ec);
  return !ec && response.result_int() == 200;
}

void BM_BeastGetNewConnection(benchmark::State& state) {
  const std::uint16_t port = anchor_port();
  boost::asio::io_context io;
  const tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
  const auto request = beast_get(port);
  for (auto _ : state) {
    // A fresh socket per iteration puts connecting and closing inside the measured time, unlike
    // the kept-connection anchor.
    tcp::socket socket(io);
    beast::error_code ec;
    socket.connect(endpoint, ec);
    if (ec || !beast_exchange(socket, request)) return state.SkipWithError("GET failed");
    socket.close(ec);
  }
}
BENCHMARK(BM_BeastGetNewConnection)->Unit(benchmark::kMicrosecond);

void BM_BeastGetKeptConnection(benchmark::State& state) {
  const std::uint16_t port = anchor_port();
  boost::asio::io_context io;
  tcp::socket socket(io);
  beast::error_code ec;
  // Connected once, outside the timing, which makes this the closer match for the daemon request,
  // also sent on a connection that stays open.
  socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return state.SkipWithError("connect failed");
  const auto request = beast_get(port);
  for (auto _ : state) {
    if (!beast_exchange(socket, request)) return state.SkipWithError("GET failed");
  }
}
BENCHMARK(BM_BeastGetKeptConnection)->Unit(benchmark::kMicrosecond);

}  // namespace

// The names are plain strings and must match the benchmark functions above. The last pair sets the
// daemon request against itself, so its ratio shows what the 1,500 idle processes add.
VORN_BENCHMARK_MAIN_WITH_ANCHORS(
    {"BM_SendRuntimeRequest", "BM_BeastGetNewConnection", vorn_bench::Compare::cost},
    {"BM_SendRuntimeRequest", "BM_BeastGetKeptConnection", vorn_bench::Compare::cost},
    {"BM_SendRuntimeRequestAmongIdleProcesses", "BM_BeastGetNewConnection", vorn_bench::Compare::cost},
    {"BM_SendRuntimeRequestAmongIdleProcesses", "BM_SendRuntimeRequest", vorn_bench::Compare::cost});
