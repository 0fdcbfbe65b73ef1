// The loopback request path: the wire work alone (request bytes, one send and
// the reads of a small answer on a loopback connection, the head's rules), and a
// whole request to a served daemon, whose re-checks of the daemon before every
// read and write are the bulk of its cost.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "client/discovery.hpp"
#include "client/http_wire.hpp"
#include "client/request.hpp"
#include "daemon_homes.hpp"
#include "home/record_writer.hpp"
#include "platform/error_kind.hpp"
#include "scoped_env.hpp"

namespace {

const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: application/json\r\n\r\n{}";
const std::string kToken(64, 'a');

// A loopback listener answering every request head with kAnswer.
class AnsweringListener {
 public:
  AnsweringListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { answer(); });
  }
  ~AnsweringListener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  AnsweringListener(const AnsweringListener&) = delete;
  AnsweringListener& operator=(const AnsweringListener&) = delete;
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  void answer() const {
    const int connection = ::accept(fd_, nullptr, nullptr);
    if (connection < 0) return;
    std::string buffer;
    char chunk[4096];
    for (;;) {
      const auto n = ::read(connection, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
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

bool blocked(const vorn::platform::OsError& e) {
  return vorn::platform::os_error_kind(e) == vorn::platform::ErrorKind::WouldBlock;
}

void BM_WireExchange(benchmark::State& state) {
  const AnsweringListener listener;
  const vorn::platform::SocketAddress address = {vorn::platform::TcpFamily::ipv4, {127, 0, 0, 1}, listener.port()};
  auto socket = vorn::platform::connect_tcp(address, std::chrono::seconds(3)).value();
  const std::string host = vorn::client::host_value(address);
  for (auto _ : state) {
    const auto request = vorn::client::request_bytes({"GET", "/v1/browsers", host, kToken, "", std::nullopt});
    auto pending = request.bytes();
    while (!pending.empty()) {
      const auto sent = vorn::platform::send_some(socket.get(), pending);
      if (sent) pending = pending.subspan(*sent);
    }
    vorn::SecretBytes buffer;
    buffer.reserve(vorn::client::kResponseHeadLimit);
    std::optional<vorn::client::ResponseHead> head;
    std::size_t head_size = 0;
    while (!head || buffer.size() < head_size + head->content_length) {
      const std::size_t start = buffer.size();
      buffer.resize(start + 1024);
      const auto got = vorn::platform::receive_some(socket.get(), buffer.mutable_bytes().subspan(start));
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

// A daemon served from a signed payload whose every answer is kAnswer.
struct ServedWireDaemon {
  ServedWireDaemon() {
    (void)homes.setup(payload, home);
    (void)vorn::home::write_token_record(home.string(), kToken);
    write_text(answer, kAnswer);
    daemon = homes.start(payload, {"serve", R"({"home":")" + home.string() + R"("})", "127.0.0.1", answer.string()});
    daemon->wait_for("");
    daemon->wait_for("");
  }
  ScopedEnv key{"VORN_TEST_RUNTIME_RELEASE_KEY", daemon_release_key().public_key().c_str()};
  DaemonHomes homes{"vornd-client-bench"};
  ScopedEnv data{"XDG_DATA_HOME", homes.data.c_str()};
  PayloadFixture& payload = homes.payload("1.2.3");
  std::filesystem::path home = homes.temp.path() / "home";
  std::filesystem::path answer = homes.temp.path() / "answer.bin";
  std::unique_ptr<ChildProcess> daemon;
};

void BM_SendRuntimeRequest(benchmark::State& state) {
  const ServedWireDaemon served;
  auto found = vorn::client::discover_runtime_instance(served.home.string());
  if (!found) return state.SkipWithError("discovery failed");
  auto connection = vorn::client::open_runtime_connection(std::move(*found),
                                                          std::chrono::steady_clock::now() + std::chrono::seconds(3));
  if (!connection) return state.SkipWithError("connection failed");
  const vorn::client::CancelHandle cancel;
  for (auto _ : state) {
    auto body = vorn::client::send_runtime_request(*connection, "GET", "/v1/browsers", "", std::nullopt, cancel.flag());
    if (!body) return state.SkipWithError("request failed");
    benchmark::DoNotOptimize(body->data());
  }
}
// Fixed iterations: the daemon prints a line a request into a pipe nobody reads.
BENCHMARK(BM_SendRuntimeRequest)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
