/*
 * Answers permitted requests for the test daemon by running them through the native peer's
 * admission state. A connection is registered first, since its handle goes into the admission of
 * the requests arriving on it. answer_permitted then admits the request, proves its body by
 * digest, runs the handler while the request is held, closes the permit and only then picks the
 * reply.
 */
#include "permitted.hpp"

#include <cstdlib>
#include <filesystem>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "native_peer/gui_session.hpp"
#include "native_peer/native_peer.hpp"
#include "native_peer/request_admission.hpp"
#include "records/admission.hpp"
#include "records/device.hpp"
#include "records/host_args.hpp"
#include "sha256_hex.hpp"
#include "temp_folder.hpp"

namespace vornd_test {
namespace {

namespace http = boost::beast::http;
using namespace vorn;

constexpr std::string_view kPermitHeader = "x-vorn-native-permit";

records::Endpoint endpoint_of(const boost::asio::ip::tcp::endpoint& end) {
  return {end.address().to_string(), end.port()};
}

std::optional<std::string> header(const HttpRequest& request, std::string_view name) {
  const auto found = request.find(name);
  if (found == request.end()) return std::nullopt;
  return std::string(found->value());
}

// Admission, proof and handling; the first refusal stops it.
runtime::IoResult<void> run_permitted(const HttpRequest& request, const std::string& socket, const std::string& permit,
                                      const PermittedHandler& handled) {
  // An absent length or transfer encoding goes in as no value, not as an empty text.
  const records::AdmitRequest admit{socket,
                                    permit,
                                    std::string(request.method_string()),
                                    std::string(request.target()),
                                    header(request, "content-length"),
                                    header(request, "transfer-encoding")};
  VORN_TRY(native_peer::runtime_admit_request(admit.to_json()));
  const std::string digest = sha256_hex(request.body());
  // The proof names the permit just admitted, so it has to follow admission and come before the
  // handler, which is given the same digest.
  VORN_TRY_VOID(native_peer::runtime_authorize_body(records::BodyProof{permit, digest}.to_json()));
  return native_peer::runtime_with_request(permit, [&]() -> runtime::IoResult<void> {
    handled(permit, digest);
    return {};
  });
}

}  // namespace

HttpResponse json_reply(unsigned status, std::string body) {
  HttpResponse response;
  response.version(11);
  response.result(status);
  response.set(http::field::content_type, "application/json");
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

std::optional<std::string> set_fixture_device() {
  std::error_code ec;
  // The manifest is looked up beside the executable itself, so the working directory of the test
  // run does not matter.
  const auto folder = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  const auto manifest = json::parse_json_value(read_text(folder / "runtime-manifest.json"));
  const auto* version = manifest ? manifest->find("app_version") : nullptr;
  if (!version || !version->as_text()) return "no payload version";
  const records::Device device{"ABCDEFGHIJKLMNOPQRSTUVWXYZ", std::string(43, 'A') + "=", std::string(43, 'E') + "=",
                               std::string(64, 'c'), "linux", *version->as_text()};
  const auto set = native_peer::runtime_set_device(device.to_json());
  if (!set) return "runtimeSetDevice refused";
  return std::nullopt;
}

RegisteredConnection::RegisteredConnection(const boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code local_error;
  boost::system::error_code remote_error;
  const auto local = socket.local_endpoint(local_error);
  const auto remote = socket.remote_endpoint(remote_error);
  // The error codes keep a peer that has already gone from throwing here; the handle stays empty
  // and the destructor then has nothing to close.
  if (local_error || remote_error) return;
  const records::SocketEndpoints ends{endpoint_of(local), endpoint_of(remote)};
  if (auto registered = native_peer::runtime_register_socket(ends.to_json())) handle_ = std::move(*registered);
}

RegisteredConnection::~RegisteredConnection() {
  if (!handle_.empty()) (void)native_peer::close_socket(handle_);
}

HttpResponse route_reply(const Route& route) {
  HttpResponse response;
  response.version(11);
  response.result(route.status);
  response.set(http::field::content_type, "application/json");
  // Set after the default content type, so a scripted one replaces it; of two entries with the
  // same name the last one stands.
  for (const auto& [name, value] : route.headers) response.set(name, value);
  response.body() = route.body;
  // A chunked answer declares no length; otherwise prepare_payload derives Content-Length from the
  // body, which must be in place by then.
  if (route.chunked) {
    response.chunked(true);
  } else {
    response.prepare_payload();
  }
  return response;
}

std::optional<HttpResponse> answer_permitted(const HttpRequest& request, const RegisteredConnection& connection,
                                             const PermittedHandler& handled,
                                             std::optional<HttpResponse> handled_answer) {
  const auto permit = header(request, kPermitHeader);
  if (!permit || !native_peer::is_permitted_request(request.method_string(), request.target())) return std::nullopt;
  // The outcome is kept so that the permit is closed after a refusal as well as after a handled
  // request, before a reply is chosen.
  const auto ran = run_permitted(request, connection.handle(), *permit, handled);
  (void)native_peer::close_request(*permit);
  if (!ran) return json_reply(403, R"({"error":"auth.native.denied","message":"Native request denied."})");
  // Reached only after a handled run, so the handler has been told of the request even when the
  // reply is a conflict or a denial. With both variables set, the conflict wins.
  if (std::getenv("VORN_TEST_KX_CONFLICT") != nullptr) {
    return json_reply(409, R"({"error":"device.kx_conflict","message":"Device key exchange conflict."})");
  }
  if (std::getenv("VORN_TEST_DENY_WITHOUT_CODE") != nullptr) return json_reply(403, R"({"message":"denied"})");
  if (handled_answer) return std::move(*handled_answer);
  return json_reply(200, R"({"ok":true})");
}

}  // namespace vornd_test
