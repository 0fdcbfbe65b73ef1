#pragma once

// The daemon test program's "serve": a prepared daemon with a loopback HTTP
// listener that answers handshakes and a shutdown, and runs the lease operations
// named on standard input ("closeConnections" shuts down every open connection;
// "scriptHelloAck TEXT" sends TEXT in place of every later HelloAck).
// The scenario (scenario.hpp) may script its GUI peers and record its requests.

#include <boost/asio.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "runtime_error/runtime_error.hpp"

namespace vornd_test {

// One line of standard output, whole even when threads print at once.
void print_line(std::string_view line);
// "error: " with the error's display text and diagnostics.
std::string error_line(const vorn::runtime::IoError& error);
// The result's text, or its error's line.
std::string result_line(const vorn::runtime::IoResult<std::string>& result);
// A listener on `host` with a port of the system's choice; none when that fails.
std::unique_ptr<boost::asio::ip::tcp::acceptor> open_listener(boost::asio::io_context& io, std::string_view host);

// Serves one accepted connection in place of the HTTP answers; owns the socket.
using ConnectionHandler = void (*)(int fd);

// `argument`: {"home":..}; `host`: the listener's address, or "none" to prepare only.
int serve(std::string_view argument, std::string_view host, ConnectionHandler handler = nullptr);

// From now on a shutdown request is answered and the daemon goes on serving.
void ignore_shutdown_requests();

}  // namespace vornd_test
