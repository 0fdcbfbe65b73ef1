// daemon_call and its reply reader against a loopback server that answers each
// request with scripted raw bytes, over an adopted stand-in daemon that verifies:
// redirects refused, only a printable Content-Type passed on, the announced-length
// cap, lossy UTF-8; and the bearer header's byte rule.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <string>
#include <thread>
#include <vector>

#include "api/api_client.hpp"
#include "scoped_env.hpp"
#include "supervision_fixture.hpp"

namespace {

using namespace vorn::desktop;
using api::ApiClient;

// Answers every connection with `reply` once its request head has arrived.
class RawServer {
 public:
  RawServer() {
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
  }
  ~RawServer() {
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] std::string base_url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  // Serves one connection with `reply`, on a thread of its own.
  void answer_once(std::string reply) {
    if (thread_.joinable()) thread_.join();
    thread_ = std::thread([this, reply = std::move(reply)] {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      std::string head;
      boost::asio::read_until(socket, boost::asio::dynamic_buffer(head), "\r\n\r\n", ec);
      boost::asio::write(socket, boost::asio::buffer(reply), ec);
      socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    });
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

class DaemonCall : public ::testing::Test, public SupervisionFixture {
 protected:
  DaemonCall() {
    write_text(home.path() / "vornd.token", "secret-token");
    ::chmod((home.path() / "vornd.token").c_str(), 0600);
    auto state = supervisor->lock_state();
    state->adopted = std::make_shared<FakeAdopted>(42, server.base_url(), "generation");
    state->status = status_of(daemon::DaemonState::running, server.base_url());
    state->status.pid = 42;
  }
  vorn::Result<daemon::DaemonResponse, std::string> call(std::string reply) {
    server.answer_once(std::move(reply));
    const auto connection = supervisor->connection_snapshot();
    EXPECT_TRUE(connection);
    api::ApiRequest request{"GET", "/v1/licence"};
    auto done = boost::asio::co_spawn(io, api::daemon_call(client, *supervisor, *connection, std::move(request)),
                                      boost::asio::use_future);
    io.restart();
    io.run();
    return done.get();
  }

  TempFolder user;
  ScopedEnv home_env{"HOME", (user.path() / "home").c_str()};
  ScopedEnv data_env{"XDG_DATA_HOME", (user.path() / "data").c_str()};
  RawServer server;
  ApiClient client;
  boost::asio::io_context io;
};

TEST_F(DaemonCall, replies_become_responses_by_the_readers_rules) {
  struct Case {
    std::string what;
    std::string reply;
    std::optional<std::string> error;
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"a redirect", "HTTP/1.1 304 Not Modified\r\nContent-Length: 0\r\n\r\n", "daemon API redirect refused", 0, {}, {}},
      {"a 302 with a location", "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n",
       "daemon API redirect refused", 0, {}, {}},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", std::nullopt, 204, {}, {}},
      {"an error status with a printable type",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\nX-Other: 1\r\n"
       "Content-Length: 4\r\n\r\noops",
       std::nullopt, 500, {{"content-type", "text/plain; charset=utf-8"}}, "oops"},
      {"a type outside printable ASCII", "HTTP/1.1 200 OK\r\nContent-Type: text/\xc3\xa9\r\nContent-Length: 2\r\n\r\n{}",
       std::nullopt, 200, {}, "{}"},
      {"invalid UTF-8", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\na\xff\xfe" "b", std::nullopt, 404, {},
       "a\xef\xbf\xbd\xef\xbf\xbd" "b"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", std::nullopt,
       200, {}, "abcde"},
      {"an announced length over the cap", "HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\n",
       "response body of 67108865 bytes exceeds the 67108864 byte limit", 0, {}, {}},
      {"a body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       "daemon request failed: error reading response", 0, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto reply = call(c.reply);
    if (c.error) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->headers, c.headers);
    EXPECT_EQ(reply->body.view(), c.body);
  }
}

TEST(ApiClientRequest, the_bearer_refuses_control_bytes_but_a_tab) {
  const ApiClient client;
  const api::ApiRequest request{"POST", "/v1/licence/sign-out"};
  for (const std::string& token : {std::string("a\nb"), std::string("a\rb"), std::string("a\x7f"), std::string("\0", 1)}) {
    const auto built = client.build_request("http://127.0.0.1:27100", vorn::SecretBytes(token), request);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), "invalid token bytes");
  }
  const auto built = client.build_request("http://127.0.0.1:27100", vorn::SecretBytes(std::string_view("a\tb")), request);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->bytes.view(),
            "POST /v1/licence/sign-out HTTP/1.1\r\nHost: 127.0.0.1:27100\r\nAuthorization: Bearer a\tb\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
}

}  // namespace
