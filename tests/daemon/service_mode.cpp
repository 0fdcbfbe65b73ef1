/*
 * Runs the daemon through a service's life in one thread: prepare, begin, publish, poll for a
 * stop, close. Commands from standard input are taken only between begin and publish. The listener
 * is opened and its endpoint published, but nothing here accepts connections. Each bridge step
 * prints its result, so a test can follow the progress line by line.
 */
#include "service_mode.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "bridge_operations.hpp"
#include "records/instance.hpp"
#include "runtime/operations.hpp"
#include "serve.hpp"

namespace vornd_test {
namespace {

using namespace vorn;

// Dereferencing an empty optional is not a constant expression, so a misspelt operation name fails
// to compile.
constexpr std::uint32_t kServiceBegin = *bridge_operation("runtimeServiceBegin");
constexpr std::uint32_t kServicePublish = *bridge_operation("runtimeServicePublish");
constexpr std::uint32_t kServiceShouldStop = *bridge_operation("runtimeServiceShouldStop");
constexpr std::uint32_t kServiceClose = *bridge_operation("runtimeServiceClose");

// Prints the step's result; false when it failed.
bool step(const BridgeResult& result) {
  print_result(result);
  return result.has_value();
}

// One of the service operations named on standard input.
void service_line(std::string_view line) {
  const auto space = line.find(' ');
  const auto number = bridge_operation(line.substr(0, space));
  // An unknown name gives an empty optional, which differs from all four numbers, so it is refused
  // here along with other bridge operations. Past this check number holds a value.
  if (number != kServiceBegin && number != kServicePublish && number != kServiceShouldStop && number != kServiceClose) {
    print_line("error: unknown operation");
    return;
  }
  print_result(run_bridge_operation(*number, space == std::string_view::npos ? std::string_view() : line.substr(space + 1)));
}

runtime::IoResult<std::string> listen_and_publish(boost::asio::io_context& io, std::string_view host,
                                                  std::unique_ptr<boost::asio::ip::tcp::acceptor>& listener) {
  // Stored in the caller's variable so that the listener stays open after this function returns.
  listener = open_listener(io, host);
  if (!listener) return std::unexpected(runtime::runtime_unavailable_error());
  const records::Endpoint endpoint{std::string(host), listener->local_endpoint().port()};
  VORN_TRY_VOID(runtime::publish_ready(endpoint));
  return std::to_string(endpoint.port);
}

}  // namespace

int serve_service(std::string_view argument, std::string_view host) {
  if (!step(run_bridge_operation(kRuntimePrepare, argument))) return 1;
  if (!step(run_bridge_operation(kServiceBegin, argument))) return 1;
  // The end of input leaves the loop just as "publish" does, and the run goes on to listen.
  for (std::string line; std::getline(std::cin, line) && line != "publish";) service_line(line);
  boost::asio::io_context io;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> listener;
  const auto listening = listen_and_publish(io, host, listener);
  print_line(result_line(listening));
  if (listening && step(run_bridge_operation(kServicePublish, {}))) {
    for (;;) {
      const auto stop = run_bridge_operation(kServiceShouldStop, {});
      // An error or an empty result also ends the polling. Only this last answer is printed, not
      // the ones before it.
      if (!stop || !*stop || (*stop)->view() == "true") {
        step(stop);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The service run is closed before the lease, and both closes are tried even if listening,
  // publishing or the first close failed. The exit code is 0 only when both succeed.
  const bool closed = step(run_bridge_operation(kServiceClose, {}));
  const auto released = run_bridge_operation(kRuntimeClose, {});
  print_line(released ? "closed" : error_line(released.error()));
  // Threads of the run may still be ending: leave without running destructors.
  std::fflush(stdout);
  ::_exit(closed && released ? 0 : 1);
}

}  // namespace vornd_test
