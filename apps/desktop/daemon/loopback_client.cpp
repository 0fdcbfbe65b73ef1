#include "daemon/loopback_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <memory>

namespace vorn::desktop::daemon {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

// Memory that is overwritten with zeros before it goes back.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_zero(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  friend bool operator==(const WipingAllocator&, const WipingAllocator&) = default;
};

using Fields = http::basic_fields<WipingAllocator<char>>;
using Buffer = beast::basic_flat_buffer<WipingAllocator<char>>;

// A body read straight into a secret buffer.
struct SecretBody {
  using value_type = SecretBytes;

  class reader {
   public:
    template <bool isRequest, class F>
    reader(http::header<isRequest, F>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& ec) {
      std::size_t n = 0;
      for (const auto b : beast::buffers_range_ref(buffers)) {
        body_.append(std::span(static_cast<const unsigned char*>(b.data()), b.size()));
        n += b.size();
      }
      ec = {};
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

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
      SecretText header("Bearer ");
      header.append(in.bearer->view());
      request.set(http::field::authorization, header.view());
    }
    if (!in.body.empty() || in.method == "POST") request.body() = in.body;
    request.prepare_payload();
    co_await http::async_write(stream, request, asio::use_awaitable);

    Buffer buffer;
    http::response_parser<SecretBody, WipingAllocator<char>> parser;
    parser.body_limit(boost::none);  // the time limit bounds the reply
    co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
    auto& reply = parser.get();
    DaemonResponse response;
    response.status = reply.result_int();
    for (const auto& field : reply) response.headers.emplace_back(field.name_string(), field.value());
    response.body = std::move(reply.body());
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
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') return std::nullopt;
    origin.host = std::string(rest.substr(1, close - 1));
    colon = close + 1;
  } else {
    colon = rest.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    origin.host = std::string(rest.substr(0, colon));
  }
  const std::string_view port = rest.substr(colon + 1);
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), origin.port);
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
  Result<DaemonResponse, std::string> result = fail(std::string("no reply"));
  asio::co_spawn(io, exchange(stream, *origin, request, result), asio::detached);
  io.run();
  return result;
}

}  // namespace vorn::desktop::daemon
