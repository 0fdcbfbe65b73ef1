// Serves a built front end over loopback HTTP exactly as the program's own scheme
// serves it: the embedded asset table, its path rules and the content-security
// policy with the generator's script hashes. The browser tests load pages from it.
//
//   page_server program|harness|kit   prints "port N", then serves until killed
//   page_server --bridge-script    prints the page bridge the program injects

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "context/app_config.hpp"
#include "context/asset_serving.hpp"
#include "context/asset_store.hpp"
#include "framework/core.hpp"

namespace vorn::test {
const vorn::desktop::context::AssetStore& harness_asset_store();
const vorn::desktop::context::AssetStore& kit_asset_store();
}

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace vorn::desktop::context;

void serve_connection(tcp::socket socket, const AssetStore& store, const AppConfig& config) {
  boost::beast::error_code ec;
  boost::beast::flat_buffer buffer;
  http::request<http::empty_body> request;
  http::read(socket, buffer, request, ec);
  if (ec) return;
  const std::string target(request.target());
  const AssetResponse answer = serve_asset(store, config.csp, target);
  http::response<http::vector_body<std::uint8_t>> response{static_cast<http::status>(answer.status),
                                                          request.version()};
  for (const auto& [name, value] : answer.headers) response.set(name, value);
  response.set(http::field::cache_control, "no-store");
  response.body() = answer.body;
  response.keep_alive(false);
  response.prepare_payload();
  http::write(socket, response, ec);
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "--bridge-script") {
    std::cout << vorn::fw::detail::bridge_script();
    return 0;
  }
  if (what != "program" && what != "harness" && what != "kit") {
    std::cerr << "usage: page_server program|harness|kit|--bridge-script\n";
    return 2;
  }
  const AssetStore& store = what == "program"   ? embedded_asset_store()
                            : what == "harness" ? vorn::test::harness_asset_store()
                                                : vorn::test::kit_asset_store();
  const AppConfig config = make_app_config();
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::cout << "port " << acceptor.local_endpoint().port() << std::endl;
  for (;;) {
    tcp::socket socket(io);
    boost::system::error_code ec;
    acceptor.accept(socket, ec);
    if (ec) continue;
    std::thread(serve_connection, std::move(socket), std::cref(store), std::cref(config)).detach();
  }
}
