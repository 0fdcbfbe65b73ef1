#pragma once

// A test's own HTTP/1.1 calls to a daemon stand-in on 127.0.0.1, and a free port
// for one to listen on.

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct HttpAnswer {
  unsigned status = 0;
  std::string body;
  bool chunked = false;
};

// A port nobody listens on right now (the system's pick, released again).
inline std::uint16_t free_loopback_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// One request on a fresh connection; nothing when no whole answer came within `limit`.
inline std::optional<HttpAnswer> http_call(std::uint16_t port, const std::string& method, const std::string& path,
                                           const std::vector<std::pair<std::string, std::string>>& headers = {},
                                           const std::string& body = {},
                                           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  namespace http = boost::beast::http;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return std::nullopt;
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  http::request<http::string_body> request(http::string_to_verb(method), path, 11);
  request.set(http::field::host, "127.0.0.1");
  for (const auto& [name, value] : headers) request.set(name, value);
  request.body() = body;
  request.prepare_payload();
  http::write(socket, request, ec);
  if (ec) return std::nullopt;
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response, ec);
  if (ec) return std::nullopt;
  return HttpAnswer{response.result_int(), response.body(), response.chunked()};
}

// The first answer of GET `path`, asked again until one comes or `limit` passes.
inline std::optional<HttpAnswer> wait_for_answer(std::uint16_t port, const std::string& path = "/v1/health",
                                                 std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto answer = http_call(port, "GET", path)) return answer;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}
