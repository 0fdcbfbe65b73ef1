/*
 * Runs the two daemon command lines against a scenario: a set-up run that ends with an exit code,
 * and a serving run that stays up until the process is ended. Serving binds its port, then is
 * admitted and published (plain mode writes just the scenario's token, if it has one), then
 * accepts connections on detached threads. Those threads share one Served, whose plain members are
 * set before the first accept and whose counters are atomic. A request is tried against the
 * scripted events, the model's events, the scripted routes, the permitted requests, the model's
 * routes and the built-in answers, in that order.
 */
#include "daemon_run.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <vorn/version.hpp>

#include "home/record_writer.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "platform/random.hpp"
#include "protection/current_process.hpp"
#include "protection/held_folder.hpp"
#include "records/forms.hpp"
#include "records/legacy_pid.hpp"
#include "runtime/lease.hpp"
#include "runtime/operations.hpp"
#include "runtime/setup.hpp"
#include "bridge_operations.hpp"
#include "request_texts.hpp"
#include "runtime_error/diagnostics.hpp"
#include "model.hpp"
#include "permitted.hpp"
#include "scenario.hpp"

namespace vornd_test {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace vorn;
using json::JsonObject;
using json::JsonValue;

constexpr std::string_view kHost = "127.0.0.1";
constexpr std::string_view kEventsPath = "/v1/events";

// What every connection's thread reads; set once before the first connection.
struct Served {
  Scenario scenario;
  std::string token;  // empty in plain mode
  std::string home;
  std::atomic<std::size_t> sockets{0};  // events sockets accepted so far
  std::atomic<std::uint64_t> upgrades{0};  // events upgrades asked for so far
  std::unique_ptr<Model> model;            // with the scenario's "model" member
};

void say_error(const std::string& text) {
  std::fprintf(stderr, "vornd_test: %s\n", text.c_str());
  std::fflush(stderr);
}

std::string error_text(const runtime::IoError& error) {
  return runtime::display_text(error) + " [" + runtime::format_diagnostics(error) + "]";
}

std::string compact(JsonObject object) { return json::to_compact_text(JsonValue(std::move(object))); }

// The codes the desktop's set-up run tells apart.
int setup_exit_code(const runtime::IoError& error) {
  switch (runtime::class_of(error)) {
    case runtime::RuntimeCheckCode::HomeRegisteredElsewhere:
      return 6;
    case runtime::RuntimeCheckCode::HomeRepairFailed: {
      // Both outcomes share one error class, so the diagnosed reason has to tell them apart: a
      // denied repair gives 7, while another reason or none gives 8.
      const auto reason = runtime::diagnosed_of(error).second.reason;
      return reason && *reason == std::string_view("repair_denied") ? 7 : 8;
    }
    default:
      return 1;
  }
}

// A plain scenario registers nothing and reports success. Otherwise a failure's full text goes to
// standard error before it is narrowed to an exit code.
int run_setup(const Served& served, std::string_view home) {
  if (served.scenario.plain) return 0;
  JsonObject argument;
  argument.insert("home", JsonValue(home));
  argument.insert("lifecycle", JsonValue("desktop"));
  argument.insert("allow_downgrade", JsonValue(false));
  const auto result = registration::runtime_setup_operation(compact(std::move(argument)));
  if (result) return 0;
  say_error(error_text(result.error()));
  return setup_exit_code(result.error());
}

// Ends the process from whichever thread calls it. _exit runs no static destructors, so the
// detached connection threads cannot see the static Served destroyed while they use it. Outside
// plain mode the runtime is closed first, and a failed close turns exit code 0 into 1.
[[noreturn]] void close_and_exit(bool plain) {
  if (plain) ::_exit(0);
  const auto closed = run_bridge_operation(kRuntimeClose, {});
  if (!closed) say_error(error_text(closed.error()));
  ::_exit(closed ? 0 : 1);
}

void sleep_ms(std::uint64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A file that cannot be opened reads as an empty string, which the bearer checks refuse just like
// a wrong token.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

using Response = http::response<http::string_body>;

Response reply(unsigned status, std::string body) { return json_reply(status, std::move(body)); }

Response health(const Served& served) {
  // The delay comes before the file check, so a file that appears during the wait already makes
  // this answer a 200.
  sleep_ms(served.scenario.health_delay_ms);
  if (const auto& after = served.scenario.health_after; after && !std::filesystem::exists(*after)) {
    return reply(503, R"({"ok":false})");
  }
  JsonObject body;
  body.insert("ok", JsonValue(true));
  body.insert("pid", JsonValue(static_cast<unsigned>(::getpid())));
  body.insert("version", JsonValue(vorn::kVersion));
  return reply(200, compact(std::move(body)));
}

// The built-in answers; `shutdown` is set when the process is to end after it.
Response built_in(const Served& served, const http::request<http::string_body>& request, std::string_view path,
                  bool& shutdown) {
  const bool get = request.method() == http::verb::get;
  const bool post = request.method() == http::verb::post;
  if (get && path == "/v1/health") return health(served);
  if (post && path == "/v1/daemon/shutdown") {
    if (!served.token.empty() && request[http::field::authorization] != "Bearer " + served.token) {
      return reply(401, R"({"error":"unauthorized"})");
    }
    // Just a flag here: answer() still has to send the 202 and wait for the client to close before
    // it ends the process.
    shutdown = true;
    JsonObject body;
    body.insert("stopping", JsonValue(served.scenario.stopping));
    return reply(202, compact(std::move(body)));
  }
  if (post && path == "/v1/runtime/handshake" && !served.scenario.plain) {
    // The nonce in the body decides the answer; a refusal becomes one fixed 403 text that tells
    // the client nothing about the error.
    const auto answered = runtime::runtime_handshake(nonce_of(request.body()));
    return answered ? reply(200, *answered) : reply(403, R"({"error":"runtime unavailable"})");
  }
  if (get && path == "/v1/browsers" && served.scenario.browsers) {
    return reply(200, file_bytes(*served.scenario.browsers));
  }
  if (get && path == "/v1/licence") return reply(200, R"({"state":"signed_out","online":false})");
  if (post && path == "/v1/licence/sign-out") {
    Response response = reply(204, "");
    // A 204 has no body, so it must not name a content type either.
    response.erase(http::field::content_type);
    return response;
  }
  return reply(404, R"({"error":"not_found"})");
}

// answer() calls this before it picks an answer, so a request that is held, refused or left
// unanswered is recorded as well. The path is stored without its query, while the target keeps it.
void record(const Served& served, const http::request<http::string_body>& request, std::string_view path) {
  RecordedRequest recorded{std::string(request.method_string()), std::string(path), {}, request.body(),
                           std::string(request.target())};
  for (const auto& field : request) recorded.headers.emplace_back(field.name_string(), field.value());
  record_request(served.scenario, recorded);
}

// Polls every 10 ms without a time limit, so the calling connection's thread stays here until a
// test creates the file.
void wait_for_file(const std::string& file) {
  while (!std::filesystem::exists(file)) sleep_ms(10);
}

namespace websocket = boost::beast::websocket;
using EventSocket = websocket::stream<tcp::socket&>;

// A burst's events, each message the time it is sent.
void burst(EventSocket& ws, const SocketStep& step, boost::system::error_code& ec) {
  ws.text(true);
  // A failed write ends the burst early; ec goes back to play, which then reports the socket as
  // gone.
  for (std::uint64_t seq = 1; seq <= step.count && !ec; ++seq) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Nanoseconds of the monotonic clock: 12 s and 345 ns give 12000000345. A receiver on the same
    // machine can subtract this from its own reading to get the delay.
    const std::uint64_t sent = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000U +
                               static_cast<std::uint64_t>(now.tv_nsec);
    const std::string event = R"({"at":"2024-05-01T10:00:00Z","level":"info","message":")" +
                              std::to_string(sent) + R"(","type":"daemon.log"})";
    // Without step data the bare event is sent. With it, the data is the generation, and the event
    // is wrapped in a frame whose seq starts again at 1 in every burst.
    const std::string text = step.data.empty() ? event
                                               : R"({"event":)" + event + R"(,"generation":")" + step.data +
                                                     R"(","protocol":"vorn-events/v1","seq":)" +
                                                     std::to_string(seq) + R"(,"type":"event"})";
    ws.write(asio::buffer(text), ec);
  }
}

// One step of a connection's script; false once the socket is gone.
bool play(EventSocket& ws, tcp::socket& socket, const SocketStep& step) {
  boost::system::error_code ec;
  switch (step.kind) {
    case SocketStep::Kind::Burst:
      burst(ws, step, ec);
      break;
    case SocketStep::Kind::Text:
      ws.text(true);
      ws.write(asio::buffer(step.data), ec);
      break;
    case SocketStep::Kind::Binary:
      ws.binary(true);
      ws.write(asio::buffer(step.data), ec);
      break;
    case SocketStep::Kind::Ping:
      // A control frame carries at most 125 bytes, which is also the size ping_data can hold.
      ws.ping(websocket::ping_data(step.data), ec);
      break;
    case SocketStep::Kind::Pong:
      ws.pong(websocket::ping_data(step.data), ec);
      break;
    case SocketStep::Kind::Close:
      // Beast's close sends the close frame and then reads until the peer's own close frame or an
      // error comes. A step without a code sends a close frame with an empty payload.
      ws.close(step.code ? websocket::close_reason(*step.code) : websocket::close_reason(), ec);
      return false;
    case SocketStep::Kind::End:
      // Ends the TCP connection without a close frame, so the client sees it cut off and not an
      // orderly WebSocket close.
      socket.shutdown(tcp::socket::shutdown_both, ec);
      return false;
    case SocketStep::Kind::Hold:
      wait_for_file(step.data);
      break;
  }
  return !ec;
}

// The web socket "/v1/events": the bearer against vornd.token as it is now, the
// scenario's hold, refusal or subprotocol, then the connection's script.
void serve_events(Served& served, tcp::socket& socket, const http::request<http::string_body>& request) {
  const EventsScenario& events = *served.scenario.events;
  boost::system::error_code ec;
  // Read from disk at each upgrade and not taken from served.token, so a token file replaced while
  // the daemon runs counts at once.
  const std::string token = file_bytes((std::filesystem::path(served.home) / "vornd.token").string());
  if (token.empty() || request[http::field::authorization] != "Bearer " + token) {
    http::write(socket, reply(401, R"({"error":"unauthorized"})"), ec);
    return;
  }
  if (events.hold_until) wait_for_file(*events.hold_until);
  // Counts the upgrades that got past the bearer check and the hold. fetch_add gives each its own
  // number from 0 even when threads race: with refusals at 2, numbers 0 and 1 are refused and
  // number 2 goes through. Without a refusals limit a set status refuses them all.
  const std::uint64_t upgrade = served.upgrades.fetch_add(1);
  if (events.status && (!events.refusals || upgrade < *events.refusals)) {
    Response refused = reply(*events.status, "{}");
    refused.keep_alive(false);
    http::write(socket, refused, ec);
    return;
  }
  EventSocket ws(socket);
  const std::string requested(request[http::field::sec_websocket_protocol]);
  // The decorator runs while accept builds the handshake response, so it has to be set before
  // accept. Its references stay valid because accept returns only after that.
  ws.set_option(websocket::stream_base::decorator([&](websocket::response_type& response) {
    switch (events.protocol) {
      case EventsScenario::Protocol::Echo:
        if (!requested.empty()) response.set(http::field::sec_websocket_protocol, requested);
        break;
      case EventsScenario::Protocol::None:
        break;
      case EventsScenario::Protocol::Value:
        response.set(http::field::sec_websocket_protocol, events.protocol_value);
        break;
    }
  }));
  ws.accept(request, ec);
  if (ec) return;
  // Counted after a successful handshake, so refused upgrades use up no script: the first socket
  // that really opens plays connections[0].
  const std::size_t index = served.sockets.fetch_add(1);
  // The recorded body names the side that ended the socket; it stays "client" unless a scripted
  // Close or End step stops the script.
  RecordedRequest end{"SOCKET_END", std::string(kEventsPath), {}, "client", std::string(request.target())};
  if (index < events.connections.size()) {
    for (const SocketStep& step : events.connections[index]) {
      if (play(ws, socket, step)) continue;
      // play returns false for a scripted end and for a failed write alike, so the step's kind has
      // to tell the two apart.
      if (step.kind == SocketStep::Kind::Close || step.kind == SocketStep::Kind::End) end.body = "daemon";
      record_request(served.scenario, end);
      return;
    }
  }
  // Reached when the script is played out or there is none for this index. The reads let Beast
  // answer the client's pings and close frame, and their error shows that the client has gone.
  boost::beast::flat_buffer buffer;
  while (!ec) ws.read(buffer, ec);
  record_request(served.scenario, end);
}

// Whether the request carries vornd.token as it is now, as the daemon checks it.
bool bearer_holds(const Served& served, const http::request<http::string_body>& request) {
  const std::string token = file_bytes((std::filesystem::path(served.home) / "vornd.token").string());
  return !token.empty() && request[http::field::authorization] == "Bearer " + token;
}

// The model's "/v1/events": its replay from the request's resume point, then its
// events as they come, until the client ends the socket.
class ModelEvents {
 public:
  // Moves the connection onto this object's own io_context: release gives up the descriptor
  // without closing it and assign takes it over, so the caller's socket no longer owns it. The
  // protocol must be read before that, as local_endpoint needs the open descriptor.
  ModelEvents(Model& model, tcp::socket& accepted) : model_(model), ws_(io_) {
    boost::system::error_code ec;
    const auto protocol = accepted.local_endpoint(ec).protocol();
    ws_.next_layer().assign(protocol, accepted.release(), ec);
  }

  // Serves the whole connection on the caller's thread: a blocking accept, then io_.run() for the
  // reads and writes, while a second thread waits on the model. The replay is queued before that
  // thread starts, and next carries on right after it, so no event is lost or sent twice in
  // between.
  void run(const http::request<http::string_body>& request) {
    const std::string requested(request[http::field::sec_websocket_protocol]);
    ws_.set_option(websocket::stream_base::decorator([&](websocket::response_type& response) {
      if (!requested.empty()) response.set(http::field::sec_websocket_protocol, requested);
    }));
    boost::system::error_code ec;
    ws_.accept(request, ec);
    if (ec) return;
    ws_.text(true);
    std::string after;
    // No break, so the last of several "after" pairs wins.
    for (const auto& [name, value] : decoded_query(request.target())) {
      if (name == "after") after = value;
    }
    std::uint64_t next = 0;
    for (const auto& frame : model_.replay(after, next)) queue_.push_back(frame.text);
    write_next();
    read_next();
    // The waiter has its own copy of next, which wait_events moves forward. queue_ and writing_
    // belong to the thread inside io_.run(), so new frames are posted there and not pushed from
    // here.
    std::thread waiter([this, next]() mutable {
      while (!stop_) {
        auto frames = model_.wait_events(next, stop_);
        // Empty frames mean that the wait was ended by stop_, and the loop condition then ends the
        // thread.
        if (frames.empty()) continue;
        asio::post(io_, [this, frames = std::move(frames)] {
          for (const auto& frame : frames) queue_.push_back(frame.text);
          // A write under way takes up the new frames from its own handler. Starting another would
          // break Beast's rule of one async_write at a time.
          if (!writing_) write_next();
        });
      }
    });
    // Returns when no handler is left, which happens after end() has closed the socket and the
    // pending operations have failed.
    io_.run();
    // Both lines must come before the join: the waiter may be asleep in wait_events with nothing
    // new in the log.
    stop_ = true;
    model_.wake();
    waiter.join();
  }

 private:
  void write_next() {
    if (queue_.empty() || stop_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    // The buffer points into the front string, so that string is popped only in the handler.
    // Frames pushed meanwhile do no harm, as push_back on a deque keeps references to its elements
    // valid.
    ws_.async_write(asio::buffer(queue_.front()), [this](boost::system::error_code ec, std::size_t) {
      queue_.pop_front();
      if (ec) return end();
      write_next();
    });
  }

  // What the client sends is thrown away, but a read has to be pending for control frames to be
  // handled and for the client's leaving to be noticed.
  void read_next() {
    ws_.async_read(buffer_, [this](boost::system::error_code ec, std::size_t) {
      if (ec) return end();
      buffer_.consume(buffer_.size());
      read_next();
    });
  }

  // Can run twice, once from the failed read and once from the failed write. Closing the socket is
  // what makes the other pending operation finish, so that io_.run() can return.
  void end() {
    stop_ = true;
    model_.wake();
    boost::system::error_code ignored;
    ws_.next_layer().close(ignored);
  }

  Model& model_;
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  boost::beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  std::atomic<bool> stop_{false};
};

void serve_model_events(Served& served, tcp::socket& socket, const http::request<http::string_body>& request) {
  if (!bearer_holds(served, request)) {
    boost::system::error_code ec;
    http::write(socket, reply(401, R"({"error":"unauthorized"})"), ec);
    return;
  }
  ModelEvents(*served.model, socket).run(request);
  // Written after run has joined its waiter. The body is "client" because this path has no script
  // that could end the socket from the daemon's side.
  record_request(served.scenario, {"SOCKET_END", std::string(kEventsPath), {}, "client", std::string(request.target())});
}

// The model's answer to a request; nothing for a route it does not serve.
std::optional<Response> modelled(Served& served, const http::request<http::string_body>& request,
                                 std::string_view path) {
  // Health and shutdown stay with built_in even when a model is loaded; without a model nothing is
  // answered here.
  if (!served.model || path == "/v1/health" || path == "/v1/daemon/shutdown") return std::nullopt;
  std::optional<ModelReply> answered;
  if (path == "/v1/events/context" && request.method() == http::verb::get) {
    answered = ModelReply{200, "application/json", served.model->context()};
  } else {
    answered = served.model->answer({std::string(request.method_string()), std::string(path),
                                     decoded_query(request.target()), request.body()});
  }
  if (!answered) return std::nullopt;
  if (!bearer_holds(served, request)) return reply(401, R"({"error":"unauthorized"})");
  Response response = reply(answered->status, std::move(answered->body));
  // An empty content type marks a reply without a body, such as the model's 204.
  if (answered->content_type.empty()) {
    response.erase(http::field::content_type);
  } else {
    response.set(http::field::content_type, answered->content_type);
  }
  return response;
}

// One connection, request after request, until it closes or asks for shutdown.
void answer(Served& served, tcp::socket socket) {
  // Declared outside the loop, so one registration covers all requests of this connection and ends
  // with it.
  const RegisteredConnection registered(socket);
  // Kept from one request to the next: a read may already have taken in the start of the following
  // request.
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    boost::system::error_code ec;
    http::read(socket, buffer, request, ec);
    if (ec) return;
    const std::string_view target = request.target();
    const std::string_view path = target.substr(0, target.find('?'));
    record(served, request, path);
    // The scenario's script comes before the model's events. A request for this path without an
    // upgrade goes on to the routes below.
    if (path == kEventsPath && served.scenario.events && websocket::is_upgrade(request)) {
      serve_events(served, socket, request);
      return;
    }
    if (path == kEventsPath && served.model && websocket::is_upgrade(request)) {
      serve_model_events(served, socket, request);
      return;
    }
    bool shutdown = false;
    Response response;
    const Route* route = served.scenario.route_for(request.method_string(), path);
    // A route marked permitted is not answered here; its scripted reply is handed to
    // answer_permitted below instead.
    if (route && !route->permitted) {
      // Delay, hold and created file come in this order and before the answer, so a test that sees
      // the file knows that the request is past its hold.
      sleep_ms(route->delay_ms);
      while (route->hold_until && !std::filesystem::exists(*route->hold_until)) sleep_ms(10);
      // Opening the stream is enough to create the file; one that already exists is emptied.
      if (route->creates) std::ofstream(*route->creates).flush();
      if (route->no_answer) {
        // Held open without a word until the client gives up.
        char byte = 0;
        while (!ec) socket.read_some(asio::buffer(&byte, 1), ec);
        return;
      }
      response = route_reply(*route);
    } else if (auto permitted = answer_permitted(request, registered, [&](const std::string& permit,
                                                                         const std::string& sha) {
                 record_request(served.scenario, {"PERMITTED", permit, {}, sha, permit});
               }, route ? std::optional(route_reply(*route)) : std::nullopt)) {
      response = std::move(*permitted);
    } else if (auto answered = modelled(served, request, path)) {
      response = std::move(*answered);
    } else {
      response = built_in(served, request, path, shutdown);
    }
    // Keep-alive follows the request, but a shutdown answer tells the client to close, which the
    // wait below depends on.
    response.keep_alive(request.keep_alive() && !shutdown);
    http::write(socket, response, ec);
    if (shutdown) {
      // The exit counts from the client's close, once it has read the answer: an
      // exit while the answer is still unread is a daemon that changed under it.
      char byte = 0;
      while (!ec) socket.read_some(asio::buffer(&byte, 1), ec);
      sleep_ms(served.scenario.shutdown_exit_after_ms);
      close_and_exit(served.scenario.plain);
    }
    if (ec || !request.keep_alive()) return;
  }
}

// SIGTERM, waited for on a thread of its own (blocked everywhere else).
void stop_on_sigterm(bool plain) {
  // Blocked in the calling thread first, as threads started from here on inherit its signal mask,
  // and sigwait needs the signal blocked to be able to take it.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, plain] {
    int signal = 0;
    if (::sigwait(&set, &signal) == 0) close_and_exit(plain);
  }).detach();
}

// 32 random bytes become 64 hex characters, the high half of each byte first, so 0x3f gives "3f".
// The result is empty when no random bytes can be had.
std::string random_token() {
  unsigned char bytes[32];
  if (!platform::fill_random(bytes)) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

// vornd.pid in the home: where this daemon listens.
runtime::IoResult<void> write_pid_file(std::string_view canonical_home, std::uint16_t port) {
  const auto start = VORN_TRY(protection::process_creation_time());
  // A start time that cannot be formatted goes into the record as an empty text and does not stop
  // the start.
  const auto started = records::format_started_at(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  const records::LegacyPid record{static_cast<std::uint32_t>(::getpid()), port, std::string(kHost),
                                  std::string(vorn::kVersion), started.value_or(""), start};
  auto home = VORN_TRY(protection::open_protected(canonical_home, std::nullopt, false));
  // The result is held until the folder is closed, so a failed write closes the folder as well.
  auto written = home::write_record_file(home, protection::RecordKind::Pid, record.to_json());
  protection::close_held_folder(home);
  return written;
}

// Admission, publication and the two files; the token, or an error text.
std::optional<std::string> start_daemon(std::string_view home, const tcp::acceptor& acceptor, std::string& error) {
  // The acceptor must be bound already, since its port is what gets published. The steps run in a
  // fixed order, and a failure ends the start with its text in error: prepare, publish, fixture
  // device, token, pid file. The pid file comes last, so the token is in place by the time it is
  // written.
  JsonObject argument;
  argument.insert("home", JsonValue(home));
  const auto prepared = run_bridge_operation(kRuntimePrepare, compact(std::move(argument)));
  if (!prepared) {
    error = error_text(prepared.error());
    return std::nullopt;
  }
  const auto value = json::parse_json_value((*prepared)->view());
  // Points into value, which therefore has to live until the pid file is written below.
  const auto* canonical = value ? value->find("canonicalHome") : nullptr;
  const std::uint16_t port = acceptor.local_endpoint().port();
  if (const auto published = runtime::publish_ready({std::string(kHost), port}); !published) {
    error = error_text(published.error());
    return std::nullopt;
  }
  if (const auto refused = set_fixture_device()) {
    error = *refused;
    return std::nullopt;
  }
  std::string token = random_token();
  if (const auto written = runtime::write_token(SecretBytes(token)); !written) {
    error = error_text(written.error());
    return std::nullopt;
  }
  if (!canonical || !canonical->as_text()) {
    error = "prepare result without canonicalHome";
    return std::nullopt;
  }
  if (const auto written = write_pid_file(*canonical->as_text(), port); !written) {
    error = error_text(written.error());
    return std::nullopt;
  }
  return token;
}

// vornd.token of a plain daemon, owner-only, replaced as a whole.
bool write_plain_token(std::string_view home, const std::string& token) {
  const std::filesystem::path file = std::filesystem::path(home) / "vornd.token";
  const std::filesystem::path temp = file.string() + ".tmp";
  // The temporary file lies in the same folder as the target because rename replaces a file in one
  // step only within one filesystem.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // A short write counts as a failure: the rename is skipped and the token file that was there
  // stays as it is.
  const bool written = ::write(fd, token.data(), token.size()) == static_cast<ssize_t>(token.size());
  ::close(fd);
  return written && ::rename(temp.c_str(), file.c_str()) == 0;
}

// The scenario's start: its record line, its output lines and its exit timer.
bool start_scenario(Served& served, const std::vector<std::string_view>& raw_args) {
  std::string error;
  auto scenario = load_scenario(error);
  if (!scenario) {
    say_error(error);
    return false;
  }
  served.scenario = std::move(*scenario);
  record_start(served.scenario, raw_args);
  for (const auto& line : served.scenario.stdout_lines) std::printf("%s\n", line.c_str());
  // Flushed by hand, because standard output is block-buffered on a pipe and _exit would drop what
  // is still in the buffer.
  std::fflush(stdout);
  for (const auto& line : served.scenario.stderr_lines) std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  if (const auto exit = served.scenario.exit) {
    // exit is captured by value because the timer outlives this call. It ends the process with the
    // scripted code whatever the other threads are doing.
    std::thread([exit] {
      sleep_ms(exit->after_ms);
      ::_exit(exit->code);
    }).detach();
  }
  return true;
}

int run_serve(Served& served, std::string_view home, std::string_view port_text) {
  served.home = std::string(home);
  // Opened before the port is bound, so a bad seed ends the run before a client can connect.
  if (served.scenario.model) {
    std::string error;
    served.model = Model::open(*served.scenario.model, scenario_folder() + "/model-state.json", error);
    if (!served.model) {
      say_error(error);
      return 1;
    }
  }
  // With sigterm_kills set nothing waits for the signal, and its default action ends the process
  // without closing the runtime.
  if (!served.scenario.sigterm_kills) stop_on_sigterm(served.scenario.plain);
  std::string error;
  unsigned port = 0;
  // Port 0 is refused because the system would then choose a port that the caller does not know.
  if (std::sscanf(std::string(port_text).c_str(), "%u", &port) != 1 || port == 0 || port > 65535) {
    say_error("invalid port");
    return 1;
  }
  asio::io_context io;
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address(kHost), static_cast<std::uint16_t>(port));
  // Each later step runs only while ec is clear, so the message below tells of the first failure.
  // reuse_address lets a restarted daemon bind while connections of the last one are still in
  // TIME_WAIT.
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    say_error("listen: " + ec.message());
    return 1;
  }
  if (served.scenario.plain && served.scenario.token) {
    if (!write_plain_token(home, *served.scenario.token)) {
      say_error("cannot write vornd.token");
      return 1;
    }
    served.token = *served.scenario.token;
  }
  // The port is already listening here. Clients that connect as soon as it is published wait in
  // the backlog until the accept loop starts, when served.token is set.
  if (!served.scenario.plain) {
    auto token = start_daemon(home, acceptor, error);
    if (!token) {
      say_error(error);
      return 1;
    }
    served.token = std::move(*token);
  }
  for (;;) {
    tcp::socket socket(io);
    acceptor.accept(socket, ec);
    // std::ref shares the one Served among the threads, while the socket moves into its own. A
    // failed accept is passed over and the loop tries again.
    if (!ec) std::thread(answer, std::ref(served), std::move(socket)).detach();
  }
}

}  // namespace

std::optional<int> run_daemon_command(const std::vector<std::string_view>& args,
                                      const std::vector<std::string_view>& raw_args) {
  // Both shapes are matched word for word and by position. Other arguments return nothing before a
  // scenario is loaded or a record written.
  const bool setup = args.size() == 5 && args[0] == "--runtime-setup" && args[1] == "--lifecycle" &&
                     args[2] == "desktop" && args[3] == "--home";
  const bool serve = args.size() == 7 && args[0] == "--home" && args[2] == "--port" && args[4] == "--host" &&
                     args[5] == kHost && args[6] == "--quiet";
  if (!setup && !serve) return std::nullopt;
  // Connection threads read it until the process ends.
  static Served served;
  if (!start_scenario(served, raw_args)) return 1;
  if (!setup) return run_serve(served, args[1], args[3]);
  // The scenario's own script runs before the registration, so run_setup meets whatever the script
  // has done.
  if (served.scenario.setup) run_setup_script(*served.scenario.setup);
  const int code = run_setup(served, args[4]);
  // A scripted exit comes after the set-up's own work.
  if (served.scenario.exit) {
    // The timer thread from start_scenario ends the process. Returning here would let the set-up's
    // code get in before the scripted one.
    for (;;) ::pause();
  }
  return code;
}

}  // namespace vornd_test
