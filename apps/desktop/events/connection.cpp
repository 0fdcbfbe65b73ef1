/*
 * Carries one run of the event stream from its snapshot to its published end. run_connection
 * announces "connecting", then races two tasks on one strand: the work, which fetches the context,
 * opens the socket and reads frames, and a watcher that closes the socket on a wake. Changes to
 * the stream state go through with_current, so a run that has been replaced cannot write over its
 * successor. Failures travel as end texts, which publish_run_end turns into a state and a code.
 * The request builders turn the daemon's base URL and token into the handshake's values.
 */
#include "events/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <memory>
#include <utility>

#include "events/frame.hpp"
#include "events/replay.hpp"
#include "framework/shared_objects.hpp"
#include "web_url/web_url.hpp"

namespace vorn::desktop::events {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Socket = websocket::stream<tcp::socket>;
using RunResult = Result<void, std::string>;

// Makes an operation return its error code as a value instead of throwing, so the connection can
// be compared before the error is judged.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::unexpected<std::string> changed() { return std::unexpected(std::string(daemon::kConnectionChanged)); }

// Tab passes, as do bytes from 0x80 up. The cast matters where char is signed: 0x80 would
// otherwise be negative and count as below 0x20.
bool has_control_byte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

// What one run works with; the objects stay registered for the program's life.
struct Run {
  std::shared_ptr<daemon::Supervisor> supervisor;
  std::shared_ptr<SessionManager> sessions;
  std::shared_ptr<api::ApiClient> client;
  std::shared_ptr<EventStream> stream;
  daemon::DaemonConnection connection;
  RunSnapshot snapshot;
  // Points at the caller's delay. open_socket sets it to one second once the handshake and the
  // subprotocol are accepted; a run that ends sooner leaves it as it was.
  std::chrono::nanoseconds* delay = nullptr;
  // Taken before the race starts, so a wake raised before the watcher begins to wait is not lost.
  fw::NotifyAll::Ticket ticket = 0;

  // Asks about the connection alone; with_current also brings the sessions and the snapshot into
  // the question.
  [[nodiscard]] bool same_connection() const { return supervisor->ensure_same_connection(connection).has_value(); }

  // A refusal and the action's own failure come back through the same result, so callers test
  // once. The action runs under locks and must not wait for the network.
  template <class Action>
  auto with_current(Action&& action) {
    return stream->with_current_run(*supervisor, *sessions, connection, snapshot, std::forward<Action>(action));
  }
};

// Closes the TCP socket without a websocket close frame, which makes a pending operation on it
// finish with an error. The errors are ignored because the socket may not be connected yet or may
// already be closed.
void drop(Socket& socket) {
  boost::system::error_code ignored;
  socket.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  socket.next_layer().close(ignored);
}

// The handshake, each of its steps between two comparisons of the connection.
asio::awaitable<RunResult> open_socket(Run& run, Socket& socket, const EventSocketRequest& request) {
  boost::system::error_code address_error;
  // Takes a numeric address only; a host name is not looked up and ends the run here.
  const auto address = asio::ip::make_address(request.host, address_error);
  if (address_error) co_return fail("websocket connect: " + address_error.message());
  if (!run.same_connection()) co_return changed();
  auto [connect_error] = co_await socket.next_layer().async_connect(tcp::endpoint(address, request.port), kTuple);
  // Compared before the error is read: when the connection was replaced, the run ends as changed
  // and not as a connect failure.
  if (!run.same_connection()) co_return changed();
  if (connect_error) co_return fail("websocket connect: " + connect_error.message());

  // Views, not copies, so the token is not spread into the decorator; the request must stay alive
  // until the handshake ends.
  const std::string_view authorization = request.authorization.view();
  const std::string_view protocol = request.protocol;
  socket.set_option(websocket::stream_base::decorator([authorization, protocol](websocket::request_type& head) {
    head.set(beast::http::field::authorization, authorization);
    head.set(beast::http::field::sec_websocket_protocol, protocol);
  }));
  websocket::response_type reply;
  auto [handshake_error] = co_await socket.async_handshake(reply, request.host_header, request.target, kTuple);
  // The decorator holds views of the request: it goes before the request does.
  socket.set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
  if (!run.same_connection()) co_return changed();
  if (handshake_error) co_return fail("websocket connect: " + handshake_error.message());
  const auto offered = reply.find(beast::http::field::sec_websocket_protocol);
  // A reply that names no subprotocol is refused just like one that names another.
  if (offered == reply.end() || !accepts_socket_protocol(offered->value())) {
    drop(socket);
    co_return fail(std::string(kUnsupported));
  }
  *run.delay = std::chrono::seconds(1);
  co_return RunResult{};
}

// The read loop: each message between two comparisons of the connection, each text
// frame applied under the locks of a passed currency check.
asio::awaitable<RunResult> read_frames(Run& run, Socket& socket, const EventContext& context,
                                       const std::optional<ResumePoint>& resume) {
  // Lives as long as this loop, so the replay position starts afresh with a new socket.
  ReplayCursor cursor;
  // The sequence number the request asked to resume after, or nothing when it carried no resume
  // point.
  const std::optional<std::uint64_t> after =
      resume ? std::optional<std::uint64_t>(resume->last_seq) : std::nullopt;
  beast::flat_buffer buffer;
  for (;;) {
    if (!run.same_connection()) co_return changed();
    // async_read appends to the buffer; without this the next message would be glued to the one
    // before.
    buffer.clear();
    auto [read_error, read] = co_await socket.async_read(buffer, kTuple);
    if (!run.same_connection()) co_return changed();
    // The peer closed in an orderly way. Code 1002 is reported as an invalid frame and 1013 as a
    // gap; other codes end the loop without an error, which run_connection publishes as a
    // disconnect.
    if (read_error == websocket::error::closed) {
      const auto code = socket.reason().code;
      if (code == websocket::close_code::protocol_error) co_return fail(std::string(kInvalidFrame));
      if (code == websocket::close_code::try_again_later) co_return fail(std::string(kGap));
      co_return RunResult{};
    }
    if (read_error) co_return fail(std::string(kDisconnected));
    // Binary messages are refused, whatever they contain.
    if (!socket.got_text()) co_return fail(std::string(kInvalidFrame));
    const std::string text = beast::buffers_to_string(buffer.data());
    const auto value = parse_unique_json(text);
    if (!value) co_return fail(std::string(kInvalidFrame));
    const auto frame = parse_event_frame(*value);
    if (!frame) co_return fail(std::string(kInvalidFrame));
    // Parsing is finished by now, so the locks are held only while the frame is applied.
    auto applied = run.with_current([&](EventStreamState& state) {
      return apply_event_frame(*frame, *value, context.generation, after, run.snapshot, cursor, state, *run.stream);
    });
    if (!applied) co_return applied;
  }
}

// Steps from the context to the end of the read loop.
asio::awaitable<RunResult> work(Run& run, std::shared_ptr<Socket> socket) {
  // The task goes into a local before it is awaited, as with the other tasks here. Joining the two
  // lines would bring back the temporaries inside co_await that fetch_event_context warns of.
  auto fetched = fetch_event_context(*run.client, *run.supervisor, *run.sessions, *run.stream, run.connection,
                                     run.snapshot);
  auto context = co_await std::move(fetched);
  if (!context) co_return fail(std::move(context.error()));
  // Two layers: the outer failure means the run is no longer current, while an empty optional
  // inside a success means the stream starts without a resume point.
  auto resume = run.with_current([&](EventStreamState& state) -> Result<std::optional<ResumePoint>, std::string> {
    return resume_point(state, *context);
  });
  if (!resume) co_return fail(std::move(resume.error()));
  // The request stays in this frame while open_socket works with references into it. The same
  // resume point later goes to read_frames, so the query and the loop agree on where the replay
  // starts.
  const auto request = build_event_socket_request(run.connection.base_url, run.connection.token, *resume);
  if (!request) co_return fail(request.error());
  auto opening = open_socket(run, *socket, *request);
  auto opened = co_await std::move(opening);
  if (!opened) co_return opened;
  auto frames = read_frames(run, *socket, *context, *resume);
  co_return co_await std::move(frames);
}

// Ends with the first wake after the run's ticket, the socket closed so that no
// operation on it goes on.
asio::awaitable<void> watch_wake(fw::NotifyAll& wake, fw::NotifyAll::Ticket ticket,
                                 std::shared_ptr<Socket> socket) {
  // Waiting on the ticket rather than on the next wake also catches one raised since the ticket
  // was taken.
  auto woken = wake.wait(ticket);
  co_await std::move(woken);
  drop(*socket);
}

// Run on a strand of its own: the work, the wake and their cancellations are serial.
asio::awaitable<RunResult> race(std::shared_ptr<Run> run) {
  using namespace asio::experimental::awaitable_operators;
  // Created on the strand's executor and shared by both tasks, so the watcher can close it while
  // the work has a read pending.
  auto socket = std::make_shared<Socket>(co_await asio::this_coro::executor);
  // The operator ends with the first task that returns without an exception and cancels the other.
  // A RunResult holding an error is still a normal return, so a failed run ends the race too.
  auto raced = work(*run, socket) || watch_wake(run->stream->wake(), run->ticket, socket);
  auto outcome = co_await std::move(raced);
  // Index 1 is the watcher: the wake came first, and the run ends as changed.
  if (outcome.index() == 1) co_return changed();
  co_return std::move(std::get<0>(outcome));
}

}  // namespace

bool accepts_socket_protocol(std::string_view header) {
  // Cuts at the first comma and then trims spaces and tabs at the end: "vorn-events.v1 , other"
  // gives "vorn-events.v1" and passes. Without a comma the whole header is taken; an empty one
  // fails the comparison.
  std::string_view first = header.substr(0, header.find(','));
  while (!first.empty() && (first.back() == ' ' || first.back() == '\t')) first.remove_suffix(1);
  return first == kSocketProtocol;
}

namespace {

Result<EventSocketRequest, std::string> socket_request(std::string_view base_url, const SecretBytes& token,
                                                       const std::optional<api::TextPairs>& query) {
  const auto checked = api::check_daemon_origin(base_url, kEventsPath, query);
  if (!checked) return fail(checked.error());
  auto url = parse_web_url(*checked);
  if (!url) return fail("websocket request: " + url.error());
  // Only a special scheme takes another special one.
  if (url->scheme != "http" && url->scheme != "https") return fail(std::string("cannot set websocket scheme"));
  url->scheme = "ws";
  // Parsed again after the scheme change, so that host, port and path are read by the rules of a
  // "ws" URL.
  const auto ws = parse_web_url(url->serialize());
  if (!ws || !ws->host || ws->host->kind == WebHost::Kind::empty) {
    return fail("websocket request: " + (ws ? std::string("URL has no host") : ws.error()));
  }
  EventSocketRequest request;
  const std::string& host = ws->host->text;
  // make_address wants an IPv6 address bare: "[::1]" has 5 characters, and substr(1, 3) leaves
  // "::1". The Host header below keeps the brackets.
  request.host = ws->host->kind == WebHost::Kind::ipv6 ? host.substr(1, host.size() - 2) : host;
  // A URL without a port means the default of "ws", 80; the Host header names it even then.
  request.port = ws->port.value_or(80);
  request.host_header = host + ":" + std::to_string(request.port);
  request.target.clear();
  // The segments "v1" and "events" become "/v1/events".
  for (const auto& segment : ws->path) request.target += "/" + segment;
  if (request.target.empty()) request.target = "/";
  if (ws->query) request.target += "?" + *ws->query;

  // Put together in SecretBytes, so no plain string ever holds the token here.
  SecretBytes bearer(std::string_view("Bearer "));
  bearer.append(token.view());
  // A CR or LF inside the token would end the header line early, so such a token is refused before
  // a request exists.
  if (has_control_byte(bearer.view())) return fail(std::string("invalid token bytes"));
  request.authorization = std::move(bearer);
  return request;
}

}  // namespace

Result<EventSocketRequest, std::string> build_event_socket_request(std::string_view base_url,
                                                                   const SecretBytes& token,
                                                                   const std::optional<ResumePoint>& resume) {
  std::optional<api::TextPairs> query;
  // A last_seq of 0 is still sent; only a missing resume point leaves the query out.
  if (resume) query = api::TextPairs{{"after", resume->generation + ":" + std::to_string(resume->last_seq)}};
  auto request = socket_request(base_url, token, query);
  if (request) request->protocol = std::string(kSocketProtocol);
  return request;
}

Result<EventSocketRequest, std::string> raw_events_request(std::string_view base_url, const SecretBytes& token) {
  return socket_request(base_url, token, std::nullopt);
}

// Resets the binding, then sorts the end text into a state and a code. Texts not named below, a
// connect failure among them, are published as "disconnected" without a code.
void publish_run_end(std::string_view end_text, const RunSnapshot& snapshot, EventStreamState& state,
                     EventStream& stream) {
  state.binding.reset();
  std::string_view recorded = "disconnected";
  std::optional<std::string_view> code;
  // The stream generation is kept while last_seq goes to 0, so with the same generation the next
  // run asks to resume after 0.
  if (end_text == kGap) {
    recorded = "reset";
    code = kGap;
    state.history.clear();
    state.last_seq = 0;
    state.history_lost = true;
  } else if (end_text == kContextChanged) {
    // Here the generation goes as well, so resume_point finds nothing to resume and the next
    // request carries no "after".
    recorded = "reset";
    code = kContextChanged;
    state.history.clear();
    state.stream_generation.reset();
    state.last_seq = 0;
  } else if (end_text == kInvalidFrame || end_text == kUnsupported) {
    recorded = "error";
    code = end_text;
  }
  if (state.replaying) {
    // With replay_base 40 and last_seq 55, cut is 40: frames 41 to 55 leave the history and the
    // next run resumes after 40. After a gap last_seq is already 0, so cut is 0.
    const std::uint64_t cut = std::min(state.last_seq, state.replay_base);
    state.last_seq = cut;
    std::erase_if(state.history, [cut](const json::JsonValue& frame) {
      const json::JsonValue* seq = frame.as_object() != nullptr ? frame.find("seq") : nullptr;
      // A frame without an unsigned "seq" cannot be placed on either side of the cut and is
      // removed.
      return seq == nullptr || seq->as_unsigned() == nullptr || *seq->as_unsigned() > cut;
    });
  }
  state.replaying = false;
  state.state = std::string(recorded);
  // Copied into the state, since the code may be a view of the caller's end text.
  state.code = code ? std::optional<std::string>(std::string(*code)) : std::nullopt;
  (void)stream.deliver_frame(EventStream::state_frame(snapshot.context_id, snapshot.context_revision,
                                                      snapshot.connection_generation, recorded, code));
}

asio::awaitable<RunResult> EventStream::run_connection(const fw::SharedObjects& objects,
                                                       daemon::DaemonConnection connection,
                                                       std::chrono::nanoseconds& delay) {
  // Shared with the race, so the run's parts live until the spawned task lets go of them.
  auto run = std::make_shared<Run>();
  run->supervisor = objects.get<daemon::Supervisor>();
  run->sessions = objects.get<SessionManager>();
  run->client = objects.get<api::ApiClient>();
  run->stream = objects.get<EventStream>();
  if (!run->supervisor || !run->sessions || !run->client || !run->stream) {
    co_return fail(std::string("event stream services not initialized"));
  }
  run->connection = std::move(connection);
  run->delay = &delay;

  auto snapshot = take_run_snapshot(*run->stream, *run->sessions, run->connection);
  if (!snapshot) co_return fail(std::move(snapshot.error()));
  run->snapshot = std::move(*snapshot);

  // Not current, or not delivered: the run ends here and publishes no end.
  auto announced = run->with_current([&](EventStreamState& state) -> RunResult {
    state.state = "connecting";
    state.code.reset();
    return run->stream->deliver_frame(state_frame(run->snapshot.context_id, run->snapshot.context_revision,
                                                  run->snapshot.connection_generation, "connecting", std::nullopt));
  });
  if (!announced) co_return announced;
  // Only a wake raised from here on ends the run.
  run->ticket = run->stream->wake().ticket();

  // Built on the caller's executor: the same threads serve the race, but its handlers run one at a
  // time.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // Not cancelled from outside: Boost 1.81 hands a cancellation to a task spawned on
  // another executor through a post that may outlive the task. A stop ends the run
  // through the wake instead.
  auto raced = asio::co_spawn(strand, race(run), asio::bind_cancellation_slot(asio::cancellation_slot(),
                                                                              asio::use_awaitable));
  // This frame stays suspended until the race is over, which keeps the caller's delay reachable
  // through the run.
  RunResult result = co_await std::move(raced);

  // An orderly close has no error text, so it is published like a lost connection.
  const std::string end_text = result ? std::string(kDisconnected) : result.error();
  (void)run->with_current([&](EventStreamState& state) -> RunResult {
    publish_run_end(end_text, run->snapshot, state, *run->stream);
    return {};
  });
  // Returns how the run ended, even when it was no longer current and nothing was published.
  co_return result;
}

}  // namespace vorn::desktop::events
