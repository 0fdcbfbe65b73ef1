/*
 * Carries one request to the daemon over a fresh TCP connection and returns the reply or an error
 * text. `daemon_call` builds the bytes and moves to a new strand, `bounded_exchange` puts the time
 * limit around the work, and `exchange` connects, sends and reads the head before
 * `read_daemon_response` gathers the body. They share the caller's supervisor and connection by
 * reference, so both must outlive the awaited call. The buffers belong to `exchange`, whose frame
 * stays alive while the body is read.
 */
#include "api/api_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_static_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <array>
#include <limits>
#include <optional>
#include <utility>

#include "daemon/clock.hpp"
#include "records/forms.hpp"
#include "framework/strand_task.hpp"

namespace vorn::desktop::api {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using Reply = Result<daemon::DaemonResponse, std::string>;

// Awaited operations hand back their error code in a tuple instead of throwing, so the code below
// can turn it into the text for the stage that failed.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunk = 65'536;

// Tab and 0x20 to 0x7E pass; a byte of 0x80 or more fails, because it is compared as unsigned.
// Empty text passes.
bool printable(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

// Run again after every network step that succeeded, since the supervisor's connection may have
// changed while the coroutine was suspended.
Result<void, std::string> barrier(daemon::Supervisor& supervisor, const daemon::DaemonConnection& connection) {
  return supervisor.ensure_same_connection(connection);
}

// The head buffer and the body chunk may hold secrets; both are wiped when the
// exchange ends, however it ends.
struct ExchangeBuffers {
  // Bytes received beyond the head stay in this buffer, so the body reads must go on with the same
  // one or they would lose the start of the body.
  boost::beast::flat_static_buffer<kChunk> head;
  std::array<char, kChunk> chunk{};
  ExchangeBuffers() = default;
  ExchangeBuffers(const ExchangeBuffers&) = delete;
  ExchangeBuffers& operator=(const ExchangeBuffers&) = delete;
  ~ExchangeBuffers() {
    // The whole object is cleared, not only its readable part, because bytes already consumed
    // remain in the storage.
    secure_zero(&head, sizeof(head));
    secure_zero(chunk.data(), chunk.size());
  }
};

// The reply of a parsed head: status, the one header passed on, and the body read
// chunk by chunk within the limit, the connection compared before every chunk.
asio::awaitable<Reply> read_daemon_response(tcp::socket& socket, ExchangeBuffers& buffers,
                                            http::response_parser<http::buffer_body>& parser,
                                            daemon::Supervisor& supervisor,
                                            const daemon::DaemonConnection& connection) {
  const unsigned status = parser.get().result_int();
  // Decided on the head alone, before the body loop starts; 304 falls in the range too.
  if (status >= 300 && status <= 399) co_return fail(std::string("daemon API redirect refused"));
  daemon::DaemonResponse response;
  response.status = status;
  // A content type with unprintable bytes is left out, and the reply still succeeds without it.
  if (const auto type = parser.get().find(http::field::content_type);
      type != parser.get().end() && printable(type->value())) {
    response.headers.emplace_back("content-type", std::string(type->value()));
  }
  const auto announced = parser.content_length();
  // Too large an announced length fails before anything is reserved. A chunked reply announces
  // none and is caught by the count in the loop.
  if (announced && *announced > kResponseLimit) {
    co_return fail("response body of " + std::to_string(*announced) + " bytes exceeds the " +
                   std::to_string(kResponseLimit) + " byte limit");
  }
  SecretBytes body;
  // An announced length within the limit is taken at its word, so the body is not
  // copied and wiped again at every doubling.
  if (announced && !parser.skip()) {
    body.reserve(static_cast<std::size_t>(*announced));
  }
  // Each pass offers the parser the whole chunk again; a body of 100,000 bytes needs at least two
  // passes, as one yields at most 65,536.
  while (!parser.is_done()) {
    if (auto same = barrier(supervisor, connection); !same) co_return fail(std::move(same.error()));
    parser.get().body().data = buffers.chunk.data();
    parser.get().body().size = buffers.chunk.size();
    auto [error, read] = co_await http::async_read_some(socket, buffers.head, parser, kTuple);
    // This code only says that the chunk is full, which is a normal end of a pass here.
    if (error == http::error::need_buffer) error = {};
    if (error) co_return fail(daemon_transport_error({ClientFailure::Kind::Receive, error}));
    // The parser lowers `size` to the space still free: 65,536 offered and 65,000 left means that
    // 536 bytes arrived.
    const std::size_t got = buffers.chunk.size() - parser.get().body().size;
    // `body` never grows past the limit, so the subtraction cannot wrap. With 67,108,000 bytes
    // held, 864 more fit and 865 fail.
    if (got > kResponseLimit - body.size()) {
      co_return fail("response body exceeds the " + std::to_string(kResponseLimit) + " byte limit");
    }
    body.append(std::string_view(buffers.chunk.data(), got));
  }
  // The loop compares before a read, so the last read still needs a comparison after it.
  if (auto same = barrier(supervisor, connection); !same) co_return fail(std::move(same.error()));
  // Valid text, the usual case, is its own decoding and never passes through a
  // plain string.
  if (records::is_valid_utf8(body.view())) {
    response.body = SecretBytes(body.view());
    co_return response;
  }
  std::string decoded = records::lossy_utf8(body.view());
  response.body = SecretBytes(std::string_view(decoded));
  // This path does go through a plain string, so its full capacity is wiped once the secret copy
  // is made.
  secure_zero(decoded.data(), decoded.capacity());
  co_return response;
}

asio::awaitable<Reply> exchange(PreparedRequest prepared, daemon::Supervisor& supervisor,
                                const daemon::DaemonConnection& connection) {
  ExchangeBuffers buffers;
  tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code address_error;
  // Parses a literal address and looks up no name; `build_request` has already replaced a domain
  // host with the default one.
  const auto address = asio::ip::make_address(prepared.origin.host, address_error);
  if (address_error) co_return fail(daemon_transport_error({ClientFailure::Kind::Connect, address_error}));

  if (auto same = barrier(supervisor, connection); !same) co_return fail(std::move(same.error()));
  auto [connect_error] = co_await socket.async_connect(tcp::endpoint(address, prepared.origin.port), kTuple);
  if (connect_error) co_return fail(daemon_transport_error({ClientFailure::Kind::Connect, connect_error}));

  if (auto same = barrier(supervisor, connection); !same) co_return fail(std::move(same.error()));
  auto [send_error, sent] = co_await asio::async_write(
      socket, asio::buffer(prepared.bytes.data(), prepared.bytes.size()), kTuple);
  // Released before the error is looked at, so a failed send drops the token-bearing bytes as
  // well.
  prepared.bytes.release();
  if (send_error) co_return fail(daemon_transport_error({ClientFailure::Kind::Send, send_error}));

  if (auto same = barrier(supervisor, connection); !same) co_return fail(std::move(same.error()));
  http::response_parser<http::buffer_body> parser;
  // Beast's default limit for response bodies is 8 MiB and would end larger replies first; lifting
  // it leaves `kResponseLimit` in charge.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  // A HEAD reply announces the length of a body it never sends.
  parser.skip(prepared.method == "HEAD");
  auto [head_error, head] = co_await http::async_read_header(socket, buffers.head, parser, kTuple);
  if (head_error) co_return fail(daemon_transport_error({ClientFailure::Kind::Receive, head_error}));

  if (auto same = barrier(supervisor, connection); !same) co_return fail(std::move(same.error()));
  co_return co_await read_daemon_response(socket, buffers, parser, supervisor, connection);
}

asio::awaitable<Reply> bounded_exchange(PreparedRequest prepared, daemon::Supervisor& supervisor,
                                        const daemon::DaemonConnection& connection) {
  // Each awaited task is made outside its co_await expression, whose temporaries
  // this compiler may destroy twice.
  auto bounded = daemon::within(std::chrono::duration_cast<std::chrono::milliseconds>(kRequestLimit),
                                exchange(std::move(prepared), supervisor, connection));
  auto ended = co_await std::move(bounded);
  // An empty result means that the time ran out; otherwise it holds the exchange's own reply or
  // error.
  if (!ended) co_return fail(daemon_transport_error({ClientFailure::Kind::TimedOut, {}}));
  co_return std::move(*ended);
}

}  // namespace

// The system error code stays out of the text, so a caller learns only the stage that failed.
std::string daemon_transport_error(const ClientFailure& failure) {
  switch (failure.kind) {
    case ClientFailure::Kind::TimedOut:
      return "daemon request timed out";
    case ClientFailure::Kind::Connect:
      return "cannot connect to the daemon";
    case ClientFailure::Kind::Send:
      return "daemon request failed: error sending request";
    case ClientFailure::Kind::Receive:
      return "daemon request failed: error reading response";
  }
  return "daemon request failed: error";
}

asio::awaitable<Reply> daemon_call(const ApiClient& client, daemon::Supervisor& supervisor,
                                   const daemon::DaemonConnection& connection, ApiRequest request) {
  auto prepared = client.build_request(connection.base_url, connection.token, request);
  // A secret body lives on only in the prepared bytes, wiped once sent.
  if (request.body) {
    // Done before the build result is checked, so a refused request gives up its secret too.
    if (auto* secret = std::get_if<SecretBytes>(&*request.body)) secret->release();
  }
  if (!prepared) co_return fail(std::move(prepared.error()));
  // On a strand of its own: the exchange and its time limit cancel each other.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto exchanged = fw::await_on_strand(strand, bounded_exchange(std::move(*prepared), supervisor, connection));
  Reply reply = co_await std::move(exchanged);
  co_return reply;
}

}  // namespace vorn::desktop::api
