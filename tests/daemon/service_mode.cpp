#include "service_mode.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "records/instance.hpp"
#include "runtime/lease.hpp"
#include "runtime/operations.hpp"
#include "serve.hpp"
#include "service/service_run.hpp"

namespace vornd_test {
namespace {

using namespace vorn;

// Prints the step's result; false when it failed.
bool step(const runtime::IoResult<std::string>& result) {
  print_line(result_line(result));
  return result.has_value();
}

std::string service_line(const std::string& line) {
  const auto space = line.find(' ');
  const std::string name = line.substr(0, space);
  const std::string argument = space == std::string::npos ? std::string() : line.substr(space + 1);
  if (!service::is_service_operation(name)) return "error: unknown operation";
  return result_line(service::run_service_operation(name, argument));
}

runtime::IoResult<std::string> listen_and_publish(boost::asio::io_context& io, std::string_view host,
                                                  std::unique_ptr<boost::asio::ip::tcp::acceptor>& listener) {
  listener = open_listener(io, host);
  if (!listener) return std::unexpected(runtime::runtime_unavailable_error());
  const records::Endpoint endpoint{std::string(host), listener->local_endpoint().port()};
  VORN_TRY_VOID(runtime::publish_ready(endpoint));
  return std::to_string(endpoint.port);
}

}  // namespace

int serve_service(std::string_view argument, std::string_view host) {
  if (!step(runtime::runtime_prepare_operation(argument))) return 1;
  if (!step(service::run_service_operation("runtimeServiceBegin", argument))) return 1;
  for (std::string line; std::getline(std::cin, line) && line != "publish";) print_line(service_line(line));
  boost::asio::io_context io;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> listener;
  if (step(listen_and_publish(io, host, listener)) && step(service::run_service_operation("runtimeServicePublish", ""))) {
    for (;;) {
      const auto stop = service::run_service_operation("runtimeServiceShouldStop", "");
      if (!stop || *stop == "true") {
        step(stop);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  const bool closed = step(service::run_service_operation("runtimeServiceClose", ""));
  const auto released = runtime::runtime_close();
  print_line(released ? "closed" : result_line(std::unexpected(released.error())));
  // Threads of the run may still be ending: leave without running destructors.
  std::fflush(stdout);
  ::_exit(closed && released ? 0 : 1);
}

}  // namespace vornd_test
