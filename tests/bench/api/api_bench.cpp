// A daemon GET through daemon_call (request rules, the connection compared before
// every step with the token file read afresh each time, the reply read in chunks and
// decoded), and the page's GET through api_request's task body (its argument read,
// the path normalized, daemon_call, the reply object written), against the anchor:
// a direct Boost.Beast GET of the same path from the same loopback server. Bodies
// of 100 bytes and of 1 MiB.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <memory>
#include <string>
#include <thread>

#include "api/api_client.hpp"
#include "lib/commands_api.hpp"
#include "lib/commands_shell.hpp"
#include "lib/dispatch.hpp"
#include "scoped_env.hpp"
#include "supervision_fixture.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace vorn::desktop;

constexpr std::size_t kSmall = 100;
constexpr std::size_t kLarge = 1 << 20;

std::string reply_of(std::size_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n" + std::string(length, 'x');
}

// Answers each connection's request head with the small reply for /v1/small and
// the large one otherwise, then closes it.
class Server {
 public:
  Server() : thread_([this] { serve(); }) {}
  ~Server() {
    // Closing a listening socket does not wake a thread blocked in accept(2);
    // shutting it down does, and the accept then fails.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      std::string head;
      asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", ec);
      if (ec) continue;
      const std::string& reply = head.starts_with("GET /v1/small ") ? small_ : large_;
      asio::write(socket, asio::buffer(reply), ec);
      socket.shutdown(tcp::socket::shutdown_both, ec);
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::uint16_t port_ = acceptor_.local_endpoint().port();
  std::string small_ = reply_of(kSmall);
  std::string large_ = reply_of(kLarge);
  std::thread thread_;
};

// An adopted daemon on the server's port with its token file in a private home.
struct Daemon : SupervisionFixture {
  Daemon() {
    write_text(home.path() / "vornd.token", "secret-token");
    ::chmod((home.path() / "vornd.token").c_str(), 0600);
    auto state = supervisor->lock_state();
    state->adopted = std::make_shared<FakeAdopted>(42, server.base_url(), "generation");
    state->status = status_of(daemon::DaemonState::running, server.base_url());
    state->status.pid = 42;
  }
  TempFolder user;
  ScopedEnv home_env{"HOME", (user.path() / "home").c_str()};
  ScopedEnv data_env{"XDG_DATA_HOME", (user.path() / "data").c_str()};
  Server server;
};

Daemon& daemon_stand_in() {
  static Daemon d;
  return d;
}

// The benchmark's argument is the body length.
std::size_t length_of(const benchmark::State& state) { return static_cast<std::size_t>(state.range(0)); }
std::string path_of(const benchmark::State& state) { return length_of(state) == kSmall ? "/v1/small" : "/v1/large"; }

void BM_daemon_call(benchmark::State& state) {
  Daemon& d = daemon_stand_in();
  const auto connection = d.supervisor->connection_snapshot();
  if (!connection) {
    state.SkipWithError(connection.error().c_str());
    return;
  }
  const api::ApiClient client;
  asio::io_context io;
  for (auto _ : state) {
    auto done = asio::co_spawn(io, api::daemon_call(client, *d.supervisor, *connection, {"GET", path_of(state)}),
                               asio::use_future);
    io.restart();
    io.run();
    const auto reply = done.get();
    if (!reply || reply->body.size() != length_of(state)) {
      state.SkipWithError(reply ? "short body" : reply.error().c_str());
      return;
    }
  }
}

void BM_api_request(benchmark::State& state) {
  Daemon& d = daemon_stand_in();
  auto services = std::make_shared<ShellServices>();
  services->supervisor = d.supervisor;
  services->api = std::make_shared<api::ApiClient>();
  CommandBodies bodies;
  register_api_commands(bodies, services);
  const CommandSpec& spec = *find_command("api_request");
  const TaskBody body = *bodies.task_body(spec);
  const std::string args = R"({"req":{"method":"GET","path":")" + path_of(state) + R"(","headers":[]}})";
  // The reply object: the status, the content type and the body, at least.
  const std::size_t least = length_of(state) + 60;
  asio::io_context io;
  for (auto _ : state) {
    auto read = read_arguments(spec, args, std::nullopt);
    if (!read) {
      state.SkipWithError(read.error().c_str());
      return;
    }
    auto done = asio::co_spawn(io, body(std::move(*read)), asio::use_future);
    io.restart();
    io.run();
    const CommandResult answer = done.get();
    const auto* text = answer ? std::get_if<JsonText>(&*answer) : nullptr;
    if (text == nullptr || text->text.size() < least) {
      state.SkipWithError(answer ? "short reply" : encode_answer(answer).json.c_str());
      return;
    }
  }
}

void BM_beast_get_anchor(benchmark::State& state) {
  Daemon& d = daemon_stand_in();
  asio::io_context io;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), d.server.port());
  for (auto _ : state) {
    tcp::socket socket(io);
    socket.connect(endpoint);
    http::request<http::empty_body> request(http::verb::get, path_of(state), 11);
    request.set(http::field::host, "127.0.0.1:" + std::to_string(d.server.port()));
    request.set(http::field::authorization, "Bearer secret-token");
    request.set(http::field::connection, "close");
    http::write(socket, request);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(kLarge);
    http::read(socket, buffer, parser);
    if (parser.get().body().size() != length_of(state)) {
      state.SkipWithError("short body");
      return;
    }
  }
}

BENCHMARK(BM_beast_get_anchor)->ArgName("body")->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_daemon_call)->ArgName("body")->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_api_request)->ArgName("body")->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMicrosecond);

}  // namespace
