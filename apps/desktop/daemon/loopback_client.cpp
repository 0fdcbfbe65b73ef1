/*
 * Sends one HTTP request to the daemon and waits for its reply behind a plain blocking call. send
 * parses the base URL, then starts the coroutine exchange on an io_context of its own and runs
 * that context until the work is done. The coroutine resolves, connects, writes and reads in turn,
 * and leaves a response or an error text in a result that send owns. Calls share no connection or
 * other state.
 */
#include "daemon/loopback_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <memory>

#include "daemon/secret_http.hpp"

namespace vorn::desktop::daemon {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Fields = WipingFields;
using Buffer = WipingBuffer;

// Holds references only, so the stream, origin, request and result must outlive the coroutine;
// send keeps them on its stack until io.run() returns.
asio::awaitable<void> exchange(beast::tcp_stream& stream, const Origin& origin, const LoopbackRequest& in,
                               Result<DaemonResponse, std::string>& out) {
  try {
    tcp::resolver resolver(co_await asio::this_coro::executor);
    const auto endpoints = co_await resolver.async_resolve(origin.host, std::to_string(origin.port),
                                                           tcp::resolver::numeric_service, asio::use_awaitable);
    co_await stream.async_connect(endpoints, asio::use_awaitable);

    http::request<http::string_body, Fields> request(http::string_to_verb(in.method), in.path, 11);
    request.set(http::field::host, origin.host);
    if (in.bearer) {
      // The header value is put together in SecretText because it contains the token; a plain
      // string would leave a copy behind in freed memory.
      SecretText header("Bearer ");
      header.append(in.bearer->view());
      request.set(http::field::authorization, header.view());
    }
    if (!in.body.empty() || in.method == "POST") request.body() = in.body;
    // Derives Content-Length from the body, so it has to come after the body is set and before the
    // write.
    request.prepare_payload();
    co_await http::async_write(stream, request, asio::use_awaitable);

    Buffer buffer;
    SecretResponseParser parser;
    parser.body_limit(boost::none);  // the time limit bounds the reply
    co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
    auto& reply = parser.get();
    DaemonResponse response;
    response.status = reply.result_int();
    // Fields are copied in the order received, and a name that occurs twice gives two entries.
    for (const auto& field : reply) response.headers.emplace_back(field.name_string(), field.value());
    response.body = std::move(reply.body());
    // Assigned only once the whole reply has been read, so a connection that breaks halfway yields
    // an error text and never a partial response.
    out = std::move(response);
  } catch (const boost::system::system_error& e) {
    out = std::unexpected(e.code() == beast::error::timeout ? std::string("timed out") : e.code().message());
  }
}

}  // namespace

std::optional<Origin> parse_base_url(std::string_view base_url) {
  constexpr std::string_view kScheme = "http://";
  if (!base_url.starts_with(kScheme)) return std::nullopt;
  std::string_view rest = base_url.substr(kScheme.size());
  Origin origin;
  std::size_t colon = 0;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    // For "[::1]:8080" the closing bracket is at 4, the host is "::1" and the colon must be at 5.
    // Colons inside the brackets are thus never taken for the port separator.
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') return std::nullopt;
    origin.host = std::string(rest.substr(1, close - 1));
    colon = close + 1;
  } else {
    // Without brackets the first colon separates, so a bare "::1:8080" is refused for its empty
    // host.
    colon = rest.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    origin.host = std::string(rest.substr(0, colon));
  }
  const std::string_view port = rest.substr(colon + 1);
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), origin.port);
  // The number must reach the end of the text, so "8080/" and "8080/x" are refused: a base URL has
  // no path, not even a slash. 70000 fails as out of range for the 16-bit port.
  if (ec != std::errc() || end != port.data() + port.size() || port.empty() || origin.port == 0) return std::nullopt;
  return origin;
}

Result<DaemonResponse, std::string> LoopbackClient::send(std::string_view base_url,
                                                         const LoopbackRequest& request) const {
  const auto origin = parse_base_url(base_url);
  if (!origin) return fail(std::string("invalid daemon base URL"));
  asio::io_context io;
  beast::tcp_stream stream(io);
  // One deadline for the connect, the request and the whole reply.
  stream.expires_after(limit_);
  // Stays the answer if the coroutine ends without storing a result.
  Result<DaemonResponse, std::string> result = fail(std::string("no reply"));
  asio::co_spawn(io, exchange(stream, *origin, request, result), asio::detached);
  // co_spawn only queues the coroutine; it runs here, on the calling thread, and run() returns
  // when no work is left.
  io.run();
  return result;
}

}  // namespace vorn::desktop::daemon
