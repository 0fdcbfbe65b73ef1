#pragma once

// The daemon's side of permitted requests in the daemon test program: every
// accepted connection is registered with the native peer state while it is open,
// and a POST to one of the four permitted paths that carries
// "x-vorn-native-permit" is admitted, its body proven, handled inside the held
// request and closed. A refusal answers 403 {"error":"auth.native.denied",..}; with
// VORN_TEST_KX_CONFLICT set, a handled request answers 409
// {"error":"device.kx_conflict",..}. (In a test build the bridge itself records the
// permit request frames in VORN_TEST_PERMIT_FRAMES, or ends the session on each
// one with VORN_TEST_CLOSE_ON_PERMIT_REQUEST set.)

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <optional>
#include <string>

#include "scenario.hpp"

namespace vornd_test {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// A JSON answer with its declared length.
[[nodiscard]] HttpResponse json_reply(unsigned status, std::string body);

// The fixture device of the daemon stand-ins, its app_version the payload's
// (runtime-manifest.json beside the running program), set as runtimeSetDevice
// does; an error text when that fails.
[[nodiscard]] std::optional<std::string> set_fixture_device();

// Registered from construction to destruction; an empty handle when the
// registration was refused.
class RegisteredConnection {
 public:
  explicit RegisteredConnection(const boost::asio::ip::tcp::socket& socket);
  ~RegisteredConnection();
  RegisteredConnection(const RegisteredConnection&) = delete;
  RegisteredConnection& operator=(const RegisteredConnection&) = delete;
  [[nodiscard]] const std::string& handle() const { return handle_; }

 private:
  std::string handle_;
};

// Told of each handled request: its permit and its body's SHA-256.
using PermittedHandler = std::function<void(const std::string& permit, const std::string& body_sha256)>;

// A scripted route's answer: its status, header lines and body.
[[nodiscard]] HttpResponse route_reply(const Route& route);

// The answer to a permitted request; nothing for any other request. A handled
// request gets `handled_answer` when given, else {"ok":true}.
[[nodiscard]] std::optional<HttpResponse> answer_permitted(const HttpRequest& request,
                                                           const RegisteredConnection& connection,
                                                           const PermittedHandler& handled,
                                                           std::optional<HttpResponse> handled_answer = std::nullopt);

}  // namespace vornd_test
