// The relay task: one pass per daemon connection, Framed or Raw, and the back-off
// between passes on the supervision clock.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "daemon/clock.hpp"
#include "events/connection.hpp"
#include "events/session_manager.hpp"
#include "events/stream.hpp"
#include "framework/shared_objects.hpp"
#include "log/log.hpp"

namespace vorn::desktop::events {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::seconds;
constexpr std::string_view kLogTarget = "vorn_desktop_lib::events";
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using RunResult = Result<void, std::string>;

// Makes an awaited operation return its error code in a tuple instead of throwing, so a run can
// test the connection before it looks at the error.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr seconds kFirstDelay{1};
constexpr seconds kLongestDelay{30};

// The text must stay exactly kConnectionChanged: relay compares the error with it to go back to
// the shortest delay.
std::unexpected<std::string> changed() { return std::unexpected(std::string(daemon::kConnectionChanged)); }

// The raw run over `connection`: every text message to the webviews as
// "daemon:event", until the daemon closes the socket or it fails.
asio::awaitable<RunResult> raw_run(daemon::Supervisor& supervisor, EventStream& stream,
                                   const daemon::DaemonConnection& connection, std::chrono::nanoseconds& delay) {
  // Asked again after each wait and before that wait's error is read, because the daemon may have
  // changed while the coroutine was suspended. An error caused by the change is then reported as a
  // changed connection, not as a socket failure.
  const auto same = [&] { return supervisor.ensure_same_connection(connection).has_value(); };
  if (!same()) co_return changed();
  const auto request = raw_events_request(connection.base_url, connection.token);
  if (!request) co_return fail(request.error());
  boost::system::error_code address_error;
  // make_address reads address literals only and looks up no names, so a host name fails here.
  const auto address = asio::ip::make_address(request->host, address_error);
  if (address_error) co_return fail("websocket connect: " + address_error.message());

  websocket::stream<tcp::socket> socket(co_await asio::this_coro::executor);
  auto [connect_error] = co_await socket.next_layer().async_connect(tcp::endpoint(address, request->port), kTuple);
  if (!same()) co_return changed();
  if (connect_error) co_return fail("websocket connect: " + connect_error.message());
  const std::string_view authorization = request->authorization.view();
  // Beast calls the decorator while async_handshake builds the upgrade request, so it has to be
  // set before that call.
  socket.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& head) {
    head.set(beast::http::field::authorization, authorization);
  }));
  auto [handshake_error] = co_await socket.async_handshake(request->host_header, request->target, kTuple);
  // The decorator holds a view of the request: it goes before the request does.
  socket.set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
  if (!same()) co_return changed();
  if (handshake_error) co_return fail("websocket connect: " + handshake_error.message());
  // Set back only after a completed handshake, so a daemon that accepts the socket but refuses the
  // upgrade still meets growing waits. delay is relay's own variable, lent by reference.
  delay = kFirstDelay;
  log::debug(kLogTarget, "event stream connected");

  beast::flat_buffer buffer;
  for (;;) {
    if (!same()) co_return changed();
    // async_read appends to the buffer; without this a message would arrive with the earlier ones
    // in front of it.
    buffer.clear();
    auto [read_error, read] = co_await socket.async_read(buffer, kTuple);
    if (!same()) co_return changed();
    // The daemon finished the closing handshake, which counts as success. A connection that just
    // drops gives another error and ends the run as a failure.
    if (read_error == websocket::error::closed) co_return RunResult{};
    if (read_error) co_return fail("websocket read: " + read_error.message());
    // Binary messages are dropped without ending the run.
    if (!socket.got_text()) continue;
    const std::string text = beast::buffers_to_string(buffer.data());
    // A failed emit costs this one message; the run goes on reading.
    if (auto emitted = stream.emit_raw(text); !emitted) {
      log::warn(kLogTarget, "emit daemon:event: {}", emitted.error());
    }
  }
}

// The pass without a daemon in Framed mode: "disconnected" once per connection
// generation, under the barrier.
void announce_no_daemon(daemon::Supervisor& supervisor, SessionManager& sessions, EventStream& stream) {
  const auto barrier_lock = sessions.events_barrier();
  if (!barrier_lock) return;
  const auto held_barrier = barrier_lock->lock_or_die();
  // The guard is a temporary, so the supervisor's lock is released at the end of this statement,
  // before the stream's state is locked.
  const std::uint64_t g = supervisor.lock_state()->credential_epoch;
  auto state = stream.lock_state();
  if (state->mode != RelayMode::Framed) return;
  const std::uint64_t old = state->connection_generation;
  // The generation never goes down, even when the supervisor's epoch is behind the stored one.
  state->connection_generation = std::max(old, g);
  if (!ensure_context_id(*state)) return;
  state->binding.reset();
  state->replaying = false;
  // With 3 stored and epoch 3, a second pass stops here; epoch 4 is announced again. The binding
  // and the replaying flag are cleared above either way.
  if (state->state == "disconnected" && !state->code && old == g) return;
  state->state = "disconnected";
  state->code.reset();
  (void)stream.deliver_frame(EventStream::state_frame(state->context_id, state->context_revision,
                                                      state->connection_generation, "disconnected", std::nullopt));
}

// Waits `delay` of supervision time, or, with `wake`, until a notification raised
// after the wait began, whichever comes first; true when woken.
asio::awaitable<bool> pause(std::chrono::nanoseconds delay, fw::NotifyAll* wake) {
  using namespace asio::experimental::awaitable_operators;
  const std::shared_ptr<daemon::Clock> clock = daemon::supervision_clock();
  const auto length = std::chrono::duration_cast<milliseconds>(delay);
  if (wake == nullptr) {
    co_await clock->sleep(length);
    co_return false;
  }
  // The ticket is taken before the race is set up, so a notification raised in between still ends
  // the wait.
  const fw::NotifyAll::Ticket ticket = wake->ticket();
  // The operator cancels the side that loses, and index 1 of the result is the wake side.
  auto raced = clock->sleep(length) || wake->wait(ticket);
  const auto outcome = co_await std::move(raced);
  co_return outcome.index() == 1;
}

// The cancellation state belongs to the whole chain of awaiting coroutines, so asking from this
// inner one answers for relay.
asio::awaitable<bool> cancelled() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

// Loops until cancelled, or returns at once when one of the three shared objects is missing. Each
// pass takes a fresh connection snapshot, so a run is never started on the connection of an
// earlier pass without asking again.
asio::awaitable<void> EventStream::relay(const fw::SharedObjects& objects, RelayMode mode) {
  const auto supervisor = objects.get<daemon::Supervisor>();
  const auto sessions = objects.get<SessionManager>();
  const auto stream = objects.get<EventStream>();
  if (!supervisor || !sessions || !stream) co_return;
  const bool framed = mode == RelayMode::Framed;
  std::chrono::nanoseconds delay = kFirstDelay;
  while (!co_await cancelled()) {
    bool woken = false;
    auto connection = supervisor->connection_snapshot();
    if (!connection) {
      // The wait does not grow while there is no daemon: the supervisor is asked again after a
      // second, or sooner on a wake, in either mode.
      delay = kFirstDelay;
      if (framed) announce_no_daemon(*supervisor, *sessions, *stream);
      woken = co_await pause(delay, &stream->wake());
    } else {
      RunResult outcome;
      if (framed) {
        auto run = run_connection(objects, std::move(*connection), delay);
        outcome = co_await std::move(run);
      } else {
        auto run = raw_run(*supervisor, *stream, *connection, delay);
        outcome = co_await std::move(run);
      }
      // Tested before the outcome is logged or a pause begins, so a cancelled relay leaves without
      // waiting out a delay.
      if (co_await cancelled()) co_return;
      if (outcome) {
        log::debug(kLogTarget, "event stream closed by the daemon");
        delay = kFirstDelay;
      } else {
        // Other errors keep the delay as the run left it, so failures in a row wait longer and
        // longer.
        if (outcome.error() == daemon::kConnectionChanged) delay = kFirstDelay;
        log::debug(kLogTarget, "event stream: {}; retrying in {}s", outcome.error(),
                   std::chrono::duration_cast<seconds>(delay).count());
      }
      // In Raw mode there is no wake to listen to here, so only the clock ends the wait after a
      // run.
      woken = co_await pause(delay, framed ? &stream->wake() : nullptr);
    }
    // Runs that keep failing before they connect wait up to twice as long each time: 2, 4, 8, 16,
    // then 30 seconds, as 32 is cut to kLongestDelay. The inner max restores at least one second,
    // and a wake starts over at one.
    delay = woken ? std::chrono::nanoseconds(kFirstDelay)
                  : std::min<std::chrono::nanoseconds>(std::max<std::chrono::nanoseconds>(2 * delay, kFirstDelay),
                                                       kLongestDelay);
  }
}

}  // namespace vorn::desktop::events
