#pragma once

// daemon_call against a raw loopback server, over an adopted stand-in daemon that
// verifies. The server reads one whole request, keeps its bytes, and writes its
// reply part by part, running the test's action before each part; it may keep the
// connection open until the client closes it. It counts the connections it was
// offered, so a test can show that nothing reached it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "api/api_client.hpp"
#include "scoped_env.hpp"
#include "supervision_fixture.hpp"

// A whole HTTP request read back from `bytes` with Beast's request parser; nothing
// when the bytes are not exactly one complete request.
inline std::optional<boost::beast::http::request<boost::beast::http::string_body>> parse_request(
    std::string_view bytes) {
  namespace http = boost::beast::http;
  http::request_parser<http::string_body> parser;
  parser.eager(true);
  std::size_t used = 0;
  while (!parser.is_done()) {
    boost::system::error_code error;
    const std::size_t n = parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), error);
    used += n;
    if (error || n == 0) return std::nullopt;
  }
  if (used != bytes.size()) return std::nullopt;
  return parser.release();
}

// What the server does with one connection.
struct ServerScript {
  std::vector<std::string> parts;                  // the reply, written part by part
  std::function<void(std::size_t)> before_part{};  // run with each part's index before it is written
  bool hold_open = false;                          // after the reply, wait for the client to close
};

class RawServer {
 public:
  RawServer() {
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
  }
  ~RawServer() { join(); }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  [[nodiscard]] std::string base_url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

  // Serves one connection with `script`, on a thread of its own.
  void serve_once(ServerScript script) {
    join();
    received_.clear();
    thread_ = std::thread([this, script = std::move(script)] {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      ++accepted_;
      std::array<char, 65536> chunk{};
      while (!parse_request(received_)) {
        const std::size_t n = socket.read_some(boost::asio::buffer(chunk), ec);
        if (ec) return;
        received_.append(chunk.data(), n);
      }
      for (std::size_t i = 0; i < script.parts.size(); ++i) {
        if (script.before_part) script.before_part(i);
        boost::asio::write(socket, boost::asio::buffer(script.parts[i]), ec);
        if (ec) return;
      }
      if (script.hold_open) {
        while (!ec) socket.read_some(boost::asio::buffer(chunk), ec);
      }
      socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    });
  }

  // The bytes of the last request, once its connection was served.
  std::string received() {
    join();
    return received_;
  }

  // The connections made to the server so far, served or not: a finished connect
  // waits in the listener's queue until it is accepted, so those are counted too.
  int connections() {
    join();
    boost::system::error_code ec;
    acceptor_.non_blocking(true, ec);
    for (;;) {
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) break;
      ++accepted_;
    }
    acceptor_.non_blocking(false, ec);
    return accepted_;
  }

  // Stops listening: a connect is refused from now on.
  void close() {
    join();
    boost::system::error_code ec;
    acceptor_.close(ec);
  }

 private:
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;
  std::string received_;
  int accepted_ = 0;
};

class DaemonCall : public ::testing::Test, public SupervisionFixture {
 protected:
  DaemonCall() {
    write_token("secret-token");
    auto state = supervisor->lock_state();
    state->adopted = adopted;
    state->status = status_of(vorn::desktop::daemon::DaemonState::running, server.base_url());
    state->status.pid = 42;
  }

  [[nodiscard]] std::filesystem::path token_file() const { return home.path() / "vornd.token"; }
  // Replaced whole, as the daemon does: a check in between never sees it empty.
  void write_token(const std::string& token) const {
    const std::filesystem::path next = home.path() / "vornd.token.next";
    write_text(next, token);
    ::chmod(next.c_str(), 0600);
    std::filesystem::rename(next, token_file());
  }

  // The supervisor's checks of the daemon since the call's own connection was taken.
  [[nodiscard]] int checks_in_call() { return adopted->checks() - checks_before_call_; }
  bool wait_checks_in_call(int count) { return adopted->wait_checks(checks_before_call_ + count); }

  vorn::Result<vorn::desktop::daemon::DaemonResponse, std::string> call(vorn::desktop::api::ApiRequest request,
                                                                        ServerScript script) {
    server.serve_once(std::move(script));
    const auto connection = supervisor->connection_snapshot();
    EXPECT_TRUE(connection);
    checks_before_call_ = adopted->checks();
    auto done = boost::asio::co_spawn(
        io, vorn::desktop::api::daemon_call(client, *supervisor, *connection, std::move(request)),
        boost::asio::use_future);
    io.restart();
    io.run();
    return done.get();
  }
  vorn::Result<vorn::desktop::daemon::DaemonResponse, std::string> call(std::string reply) {
    return call({"GET", "/v1/licence"}, ServerScript{{std::move(reply)}});
  }

  TempFolder user;
  ScopedEnv home_env{"HOME", (user.path() / "home").c_str()};
  ScopedEnv data_env{"XDG_DATA_HOME", (user.path() / "data").c_str()};
  RawServer server;
  std::shared_ptr<FakeAdopted> adopted = std::make_shared<FakeAdopted>(42, server.base_url(), "generation");
  vorn::desktop::api::ApiClient client;
  boost::asio::io_context io;

 private:
  std::atomic<int> checks_before_call_ = 0;
};
