/*
 * Sends one HTTP request to the daemon over an open connection, reads the whole answer back, and
 * builds the handshake on that exchange. One deadline, set at the start, covers the checks, the
 * writes and the reads, and write_all and read_response pass through before_socket_call ahead of
 * each socket call. A call that would block leads to a short wait, after which the loop starts
 * again with fresh checks. The answer collects in a single wiped buffer, head first, and
 * perform_handshake compares its body with what discovery left in the connection.
 */
#include "client/request.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

#include "client/http_failure.hpp"
#include "client/http_wire.hpp"
#include "json/writer.hpp"
#include "platform/environment_milliseconds.hpp"
#include "platform/error_kind.hpp"
#include "platform/random.hpp"
#include "platform/tcp_socket.hpp"
#include "records/forms.hpp"

namespace vorn::client {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRequestWindow = std::chrono::seconds(3);
constexpr std::size_t kHeadRead = 1024;
constexpr std::size_t kBodyRead = 4096;
constexpr std::size_t kSendLimit = std::numeric_limits<std::int32_t>::max();
constexpr auto kWaitStep = std::chrono::milliseconds(2);

std::unexpected<IoError> refused() { return std::unexpected(client_refusal()); }

// The time one request may take.
Clock::duration request_window() {
#ifdef VORN_TEST_HOOKS
  // Sanitized builds on a loaded test machine re-check the daemon many times slower.
  if (const auto window = platform::environment_milliseconds("VORN_TEST_REQUEST_WINDOW_MS")) return *window;
#endif
  return kRequestWindow;
}

bool would_block(const platform::OsError& error) {
  return platform::os_error_kind(error) == platform::ErrorKind::WouldBlock;
}

// A socket with nothing to give or no room: the operation refusal once cancelled or
// past the deadline, else a wait of at most the 2 ms step, ended early by the
// socket becoming ready, so an answer is read as soon as it arrives.
IoResult<void> wait_for_socket(RuntimeConnection& c, bool reading, Deadline deadline, const CancelFlag& cancel) {
  VORN_TRY_VOID(operation_deadline_passed(deadline, cancel));
  platform::wait_socket_ready(c.stream.socket.get(), reading, kWaitStep);
  return {};
}

// The checks before each read and write: the request's time, the daemon, the stream.
IoResult<void> before_socket_call(RuntimeConnection& c, Deadline deadline, const CancelFlag& cancel) {
  VORN_TRY_VOID(operation_deadline_passed(deadline, cancel));
  VORN_TRY_VOID(recheck_discovered_runtime(c.runtime));
  if (!peer::verify_runtime_stream_now(c.stream)) return refused();
  return {};
}

// Sends all of `bytes`, cutting from the front what each call took: of 1000 bytes with 600 sent,
// the next round offers the last 400. An empty span succeeds without a check or a send.
IoResult<void> write_all(RuntimeConnection& c, std::span<const unsigned char> bytes, Deadline deadline,
                         const CancelFlag& cancel) {
  while (!bytes.empty()) {
    VORN_TRY_VOID(before_socket_call(c, deadline, cancel));
    const auto sent = platform::send_some(c.stream.socket.get(), bytes.first(std::min(bytes.size(), kSendLimit)));
    if (!sent) {
      if (!would_block(sent.error())) return std::unexpected(IoError(sent.error()));
      VORN_TRY_VOID(wait_for_socket(c, false, deadline, cancel));
      continue;
    }
    if (*sent == 0) return refused();
    bytes = bytes.subspan(*sent);
  }
  return {};
}

// Appends one receive of at most `most` bytes; nothing when the socket had none.
IoResult<void> receive_into(RuntimeConnection& c, SecretBytes& buffer, std::size_t most, Deadline deadline,
                            const CancelFlag& cancel) {
  const std::size_t start = buffer.size();
  // The receive needs room to write into, so the buffer grows first and is then cut back to what
  // came: 100 bytes held, 1024 asked and 50 received leave 150. After an error it is back at its
  // old size.
  buffer.resize(start + most);
  const auto got = platform::receive_some(c.stream.socket.get(), buffer.mutable_bytes().subspan(start));
  buffer.resize(start + (got ? *got : 0));
  if (!got) {
    if (!would_block(got.error())) return std::unexpected(IoError(got.error()));
    return wait_for_socket(c, true, deadline, cancel);
  }
  if (*got == 0) return refused();
  return {};
}

// The head and the body of the answer in `buffer`; the head's rules applied.
IoResult<ResponseHead> read_response(RuntimeConnection& c, SecretBytes& buffer, Deadline deadline,
                                     const CancelFlag& cancel) {
  std::optional<std::size_t> head_size;
  for (;;) {
    VORN_TRY_VOID(before_socket_call(c, deadline, cancel));
    // The blank line that ends an HTTP head takes 4 bytes with the line break before it, so fewer
    // cannot hold an end.
    if (buffer.size() >= 4) head_size = head_length(buffer.bytes());
    if (head_size) break;
    if (buffer.size() >= kResponseHeadLimit) return refused();
    VORN_TRY_VOID(receive_into(c, buffer, kHeadRead, deadline, cancel));
  }
  const auto head = parse_response_head(buffer.view().substr(0, *head_size));
  if (!head) return refused();
  // With a head of 200 bytes and a content length of 500 the answer is exactly 700 bytes; a longer
  // buffer is refused and a shorter one is filled up.
  const std::size_t complete = *head_size + head->content_length;
  if (buffer.size() > complete) return refused();
  while (buffer.size() < complete) {
    VORN_TRY_VOID(before_socket_call(c, deadline, cancel));
    // Asking for no more than is missing keeps the buffer from running past `complete`, which the
    // caller relies on to find the body.
    VORN_TRY_VOID(receive_into(c, buffer, std::min(complete - buffer.size(), kBodyRead), deadline, cancel));
  }
  // The earlier checks all ran before the last read; these confirm the daemon, the stream and the
  // time once the answer is whole.
  VORN_TRY_VOID(recheck_discovered_runtime(c.runtime));
  if (!peer::verify_runtime_stream_now(c.stream)) return refused();
  VORN_TRY_VOID(operation_deadline_passed(deadline, cancel));
  return *head;
}

// Every check of the answer against what discovery proved, in order.
bool answer_agrees(const records::Handshake& answer, std::string_view nonce, const DiscoveredRuntime& d) {
  const auto& r = d.descriptor;
  const auto& i = d.instance;
  // The nonce ties the answer to this very request. Generation, pid and daemon hash are compared
  // with the instance, the other recorded fields with the descriptor.
  return records::equal_without_early_exit(answer.nonce, nonce) && answer.protocol == r.protocol &&
         answer.install_id == r.install_id && answer.generation == i.generation &&
         answer.app_version == r.app_version && answer.target == r.target && answer.pid == i.pid &&
         answer.home == r.home && answer.daemon_sha256 == i.daemon_sha256 && answer.auth_protocol == r.auth_protocol &&
         answer.lifecycle == r.lifecycle && records::handshake_capabilities_ok(answer.capabilities);
}

}  // namespace

IoResult<std::string> send_runtime_request(RuntimeConnection& c, std::string_view method, std::string_view path,
                                           std::string_view body, std::optional<std::string_view> permit,
                                           const CancelFlag& cancel) {
  // Taken before the first check, so time spent on checks counts against the same window.
  const Deadline deadline = Clock::now() + request_window();
  VORN_TRY_VOID(recheck_discovered_runtime(c.runtime));
  if (!peer::verify_runtime_stream_now(c.stream)) return refused();
  {
    // The token is read again and must equal the one the connection holds, so a token replaced in
    // the meantime stops the request before it is sent.
    const SecretText again = VORN_TRY(read_discovered_token(c.runtime));
    if (!records::equal_without_early_exit(again.view(), c.token.view())) return refused();
  }
  if (!request_acceptable(method, path, body.size(), permit)) return refused();
  const auto address = VORN_TRY(peer::loopback_socket_address(c.runtime.instance.endpoint));
  const std::string host = host_value(address);

  const SecretBytes request = request_bytes({method, path, host, c.token.view(), body, permit});
  VORN_TRY_VOID(write_all(c, request.bytes(), deadline, cancel));
  SecretBytes buffer;
  // A head read starts below the head limit and adds at most kHeadRead bytes, so with this room
  // the buffer need not move while the head is read.
  buffer.reserve(kResponseHeadLimit + kHeadRead);
  const ResponseHead head = VORN_TRY(read_response(c, buffer, deadline, cancel));
  // The buffer holds exactly head and body, so the last content_length bytes are the body: 500 of
  // 700 start at offset 200, and a length of 0 gives an empty string.
  std::string answer(buffer.view().substr(buffer.size() - head.content_length));
  if (head.status != expected_status(path)) {
    return std::unexpected(IoError::with_detail(runtime::ErrorKind::Other, HttpFailure{head.status, std::move(answer)}));
  }
  return answer;
}

IoResult<records::Handshake> perform_handshake(RuntimeConnection& c, const CancelFlag& cancel) {
  std::array<std::uint8_t, 32> random{};
  if (!platform::fill_random(std::span<unsigned char>(random.data(), random.size()))) return refused();
  const std::string nonce = records::encode_nonce(random);
  secure_zero(random.data(), random.size());
  const std::string body = json::to_compact_text(records::handshake_request(nonce));

  std::string answer = VORN_TRY(send_runtime_request(c, "POST", kHandshakePath, body, std::nullopt, cancel));
  auto parsed = records::Handshake::from_json(answer);
  // Wiped before the parse result is looked at, so a refused answer is cleared as well.
  secure_zero(answer.data(), answer.size());
  if (!parsed || !answer_agrees(*parsed, nonce, c.runtime)) return refused();
  VORN_TRY_VOID(recheck_runtime_connection(c));
  return std::move(*parsed);
}

json::JsonValue handshake_to_json(const records::Handshake& handshake) { return handshake.to_json_value(); }

}  // namespace vorn::client
