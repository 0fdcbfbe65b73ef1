/*
 * Runs the test daemon: it loads the scenario, prepares the lease through a bridge operation,
 * opens a listener, publishes its port and then obeys commands from standard input. A detached
 * thread accepts connections and gives each a thread of its own, running either the HTTP loop here
 * or the caller's handler. Those threads share the scenario, the list of open sockets and the
 * output lock with the command loop. The scenario must be stored before accepting starts, and the
 * lease prepared before the endpoint is published. Once commands are being read, serve does not
 * return; an honoured shutdown request ends the process from its connection's thread.
 */
#include "serve.hpp"

#include <fstream>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge_operations.hpp"
#include "common/secret.hpp"
#include "json/reader.hpp"
#include "native_peer/gui_peer.hpp"
#include "native_peer_ops.hpp"
#include "permitted.hpp"
#include "records/device.hpp"
#include "records/instance.hpp"
#include "runtime/lease.hpp"
#include "runtime/operations.hpp"
#include "request_texts.hpp"
#include "runtime_error/diagnostics.hpp"
#include "scenario.hpp"
#ifdef VORN_TEST_HOOKS
#include "native_peer/gui_session.hpp"
#endif

namespace vornd_test {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace vorn;

std::mutex output;
// Atomic because connection threads read it while another thread may set it.
std::atomic<bool> ignore_shutdown{false};
// Connection threads read this without a lock, so it must not change once serve_http is running.
Scenario served_scenario;  // set before the first connection is accepted

// The sockets of the open connections, for "closeConnections".
std::mutex open_mutex;
std::vector<int> open_sockets;

// Keeps a descriptor listed while its connection is being answered. In answer it is a local and
// the socket a parameter, so the entry goes before the descriptor is closed; otherwise
// close_connections could shut down an unrelated socket that got the same number.
class OpenConnection {
 public:
  explicit OpenConnection(int fd) : fd_(fd) {
    const std::scoped_lock lock(open_mutex);
    open_sockets.push_back(fd_);
  }
  ~OpenConnection() {
    const std::scoped_lock lock(open_mutex);
    std::erase(open_sockets, fd_);
  }
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;

 private:
  int fd_;
};

// Shuts every open connection down in both directions; the count.
std::size_t close_connections() {
  const std::scoped_lock lock(open_mutex);
  // Shut down, not closed: each descriptor still belongs to its connection's thread, whose blocked
  // read then ends and lets that thread clean up.
  for (const int fd : open_sockets) ::shutdown(fd, SHUT_RDWR);
  return open_sockets.size();
}

// The scenario's GUI peer script, handed to the bridge's peer session.
void apply_gui_peer_scenario(const GuiPeerScenario& script) {
#ifdef VORN_TEST_HOOKS
  // Only builds with VORN_TEST_HOOKS have this call; in others the script is ignored.
  vorn::native_peer::script_gui_peers({script.silent_hello, script.hello_ack, script.permit_ack});
#endif
}

}  // namespace

// The lock covers text, newline and flush together, so lines from different threads cannot mix.
// The flush matters because stdout is fully buffered on a pipe, and a test waiting for the line
// would not see it.
void print_line(std::string_view line) {
  const std::scoped_lock lock(output);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string error_line(const runtime::IoError& error) {
  return "error: " + runtime::display_text(error) + " [" + runtime::format_diagnostics(error) + "]";
}

std::string result_line(const runtime::IoResult<std::string>& result) {
  if (result) return *result;
  return error_line(result.error());
}

// Listeners opened on request; kept until the process ends. SO_REUSEPORT lets a
// test bind a second listener on the same port.
std::unique_ptr<tcp::acceptor> open_listener(asio::io_context& io, std::string_view host) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return nullptr;
  auto acceptor = std::make_unique<tcp::acceptor>(io);
  // Port 0 makes the system pick a free port, which callers read back from local_endpoint. Each
  // later step runs only while ec is clear, so the final check catches the first failure.
  const tcp::endpoint endpoint(address, 0);
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return nullptr;
  return acceptor;
}

namespace {

// Closes the lease first and reports the outcome as the last line and the exit code, 0 or 1. It
// leaves with _exit because other threads may still be using globals and listeners that a normal
// exit would destroy.
[[noreturn]] void close_and_exit() {
  const auto closed = run_bridge_operation(kRuntimeClose, {});
  print_line(closed ? "closed" : error_line(closed.error()));
  std::fflush(stdout);
  ::_exit(closed ? 0 : 1);
}

// One connection, request after request, until it closes or asks for shutdown.
void answer(tcp::socket socket) {
  const RegisteredConnection registered(socket);
  const OpenConnection open(socket.native_handle());
  boost::system::error_code remote_error;
  const auto client_port = socket.remote_endpoint(remote_error).port();
  // The client's port lets a test match this line to its own socket, as in "registered HANDLE
  // 50412". It is 0 when the remote endpoint can no longer be read.
  print_line("registered " + (registered.handle().empty() ? std::string("refused") : registered.handle()) + " " +
             std::to_string(client_port));
  // Lives outside the loop because a read may take in bytes of the following request, which the
  // next pass needs.
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    boost::system::error_code ec;
    http::read(socket, buffer, request, ec);
    if (ec) return;
    // Recorded before an answer is chosen, so refused and unknown requests are in the record too.
    if (served_scenario.record) {
      RecordedRequest recorded{std::string(request.method_string()), std::string(request.target()), {},
                               request.body(), std::string(request.target())};
      for (const auto& field : request) recorded.headers.emplace_back(field.name_string(), field.value());
      record_request(served_scenario, recorded);
    }
    http::response<http::string_body> response;
    response.version(11);
    response.set(http::field::content_type, "application/json");
    const bool shutdown = request.target() == "/v1/daemon/shutdown";
    const std::string_view target = request.target();
    // Routes match without the query: "/v1/x?a=1" finds the route "/v1/x". Without a "?" find
    // gives npos and substr keeps the whole target.
    const Route* route = served_scenario.route_for(request.method_string(), target.substr(0, target.find('?')));
    std::optional<HttpResponse> routed;
    // A permitted route's reply is handed to answer_permitted instead of being sent directly. The
    // plain route branch excludes such routes, so if answer_permitted returns nothing, the request
    // falls through to the handshake, shutdown or 404 branches and the scripted reply stays
    // unsent.
    if (route && route->permitted) routed = route_reply(*route);
    if (auto permitted = answer_permitted(
            request, registered,
            [](const std::string& permit, const std::string& sha) { print_line("permitted " + permit + " " + sha); },
            std::move(routed))) {
      response = std::move(*permitted);
    } else if (route && !route->permitted) {
      response = route_reply(*route);
    } else if (request.method() == http::verb::post && request.target() == "/v1/runtime/handshake") {
      const auto answered = runtime::runtime_handshake(nonce_of(request.body()));
      response.result(answered ? http::status::ok : http::status::forbidden);
      response.body() = answered ? *answered : R"({"error":"runtime unavailable"})";
    } else if (request.method() == http::verb::post && shutdown) {
      response.result(http::status::accepted);
      response.body() = "{}";
    } else {
      response.result(http::status::not_found);
      response.body() = "{}";
    }
    // A route's marker file, once its reply went out (a permitted one only when permitted).
    if (route && route->creates && response.result_int() == route->status) std::ofstream(*route->creates).flush();
    response.prepare_payload();
    // A route's marker file is made before this write, so a client that has the answer can already
    // count on it in its next request.
    http::write(socket, response, ec);
    // Comes after the write so that the client gets its answer before the process ends, and before
    // the error check so that a client that left early still stops the daemon.
    if (shutdown && !ignore_shutdown) close_and_exit();
    if (ec) return;
  }
}

void serve_http(tcp::acceptor& acceptor, ConnectionHandler handler) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket(acceptor.get_executor());
    acceptor.accept(socket, ec);
    if (ec) continue;
    if (handler) {
      // release hands the descriptor to the handler, which must close it. Such a connection
      // bypasses answer, so it is not registered, recorded or reached by closeConnections.
      std::thread(handler, socket.release()).detach();
      continue;
    }
    std::thread(answer, std::move(socket)).detach();
  }
}

// One operation of standard input, "NAME ARGUMENT": its answer line, or nothing
// when a bridge operation printed its own.
std::optional<std::string> run_line(asio::io_context& io, std::vector<std::unique_ptr<tcp::acceptor>>& listeners,
                                    std::string_view line) {
  const auto space = line.find(' ');
  const std::string_view name = line.substr(0, space);
  const std::string_view argument = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  if (name == "closeConnections") return "closed " + std::to_string(close_connections());
  if (name == "scriptHelloAck") {
    // Passes a complete script, with silent_hello off and no permit_ack, not just the new HelloAck
    // text.
    apply_gui_peer_scenario({false, std::string(argument), std::nullopt});
    return "scripted";
  }
  if (auto result = run_native_peer_operation(name, argument)) return *result;
  if (name == "listen") {
    auto acceptor = open_listener(io, argument);
    if (!acceptor) return "error: listen";
    // Kept open but not served: no thread accepts here, so clients connect only as far as the
    // listen backlog.
    listeners.push_back(std::move(acceptor));
    return std::to_string(listeners.back()->local_endpoint().port());
  }
  if (name == "checkDeviceVersion") {
    const auto device = records::Device::from_json(argument);
    if (!device) return "error: device";
    const auto checked = runtime::check_device_version(*device);
    // Success is the text "null"; a failure is wrapped as a string result so that result_line can
    // format it.
    return checked ? "null" : result_line(std::unexpected(checked.error()));
  }
  if (name == "verifyGuiPeerRelease") {
    // The argument: release, sums and signature texts as a JSON list; the peer is
    // this process.
    const auto value = json::parse_json_value(argument);
    const auto* list = value ? value->as_list() : nullptr;
    // All three entries must be texts before they are dereferenced below; a wrong count or type
    // gives the error line instead.
    if (!list || list->size() != 3 || !(*list)[0].as_text() || !(*list)[1].as_text() || !(*list)[2].as_text()) {
      return "error: release";
    }
    const auto self = peer::PeerProcess::open_by_id(static_cast<std::int32_t>(::getpid()));
    if (!self) return "error: peer";
    const auto verified = native_peer::verify_gui_peer_release("/", *(*list)[0].as_text(), *(*list)[1].as_text(),
                                                           *(*list)[2].as_text(), *self);
    return verified ? "null" : result_line(std::unexpected(verified.error()));
  }
  if (const auto number = bridge_operation(name)) {
    print_result(run_bridge_operation(*number, argument));
    return std::nullopt;
  }
  return "error: unknown operation";
}

}  // namespace

void ignore_shutdown_requests() { ignore_shutdown = true; }

int serve(std::string_view argument, std::string_view host, ConnectionHandler handler) {
  std::string scenario_error;
  const auto scenario = load_scenario(scenario_error);
  if (!scenario) {
    print_line("error: " + scenario_error);
    return 1;
  }
  if (scenario->gui_peer) apply_gui_peer_scenario(*scenario->gui_peer);
  served_scenario = *scenario;
  const auto prepared = run_bridge_operation(kRuntimePrepare, argument);
  if (!prepared) {
    print_line(error_line(prepared.error()));
    return 1;
  }
  // Never run, because the accepts, reads and writes here are all synchronous; the sockets just
  // need a context to belong to.
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::acceptor>> listeners;
  print_line((*prepared)->view());
  if (host != "none") {
    auto acceptor = open_listener(io, host);
    if (!acceptor) {
      print_line("error: listen");
      return 1;
    }
    const records::Endpoint endpoint{std::string(host), acceptor->local_endpoint().port()};
    // The listener is already listening, so a client that reads the published endpoint at once
    // waits in the backlog until serve_http accepts it.
    const auto published = runtime::publish_ready(endpoint);
    if (!published) {
      print_line(result_line(std::unexpected(published.error())));
      return 1;
    }
    print_line(std::to_string(endpoint.port));
    // The thread keeps a reference to the acceptor. Moving the unique_ptr into the list leaves the
    // object in place, and later growth of the list does not move it either.
    std::thread(serve_http, std::ref(*acceptor), handler).detach();
    listeners.push_back(std::move(acceptor));
  }
  for (std::string line; std::getline(std::cin, line);) {
    if (const auto answer = run_line(io, listeners, line)) print_line(*answer);
    // The line may have carried a record's text.
    vorn::secure_zero(line.data(), line.capacity());
  }
  // Standard input closed: the test is done with this daemon.
  for (;;) ::pause();
}

}  // namespace vornd_test
