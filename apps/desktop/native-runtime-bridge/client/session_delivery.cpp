/*
 * Delivers a session body to the daemon once the other end of the link's pipe has permitted that
 * exact request. deliver_session_over_peer describes the request there, with the body's digest and
 * length and both ends of the daemon socket, reads a permit back, and sends the body with it over
 * that same socket. The link is checked at the start, after the permit arrives and after the
 * answer, and the reply is kept only if the last check passes.
 */
#include <string>

#include "client/gui_peer_link.hpp"
#include "client/request.hpp"
#include "client/session_delivery_hooks.hpp"
#include "control/framing.hpp"
#include "desktop_release/release.hpp"
#include "json/reader.hpp"
#include "platform/tcp_socket.hpp"
#include "records/admission.hpp"
#include "records/forms.hpp"

namespace vorn::client {
namespace {

// The permit text and the request itself both use these two constants, so what is permitted is
// what is sent.
constexpr std::string_view kMethod = "POST";
constexpr std::string_view kSessionPath = "/v1/licence/session";

std::unexpected<IoError> unavailable() { return std::unexpected(runtime::runtime_unavailable_error()); }

#ifdef VORN_TEST_HOOKS
FinalCheckHook g_before_final_check = nullptr;
#endif

// The host goes between quotes without escaping, so its text must hold no quote or backslash.
void append_endpoint(std::string& out, const platform::SocketAddress& address) {
  out += R"({"host":")";
  out += platform::address_host_text(address);
  out += R"(","port":)";
  out += std::to_string(address.port);
  out += '}';
}

// The request written in its declared key order.
std::string permit_request_text(std::string_view digest, std::size_t length, const platform::SocketAddress& local,
                                const platform::SocketAddress& remote) {
  std::string out = R"({"method":")";
  out += kMethod;
  out += R"(","path":")";
  out += kSessionPath;
  out += R"(","body_sha256":")";
  out += digest;
  out += R"(","body_length":)";
  out += std::to_string(length);
  out += R"(,"socket":{"local":)";
  append_endpoint(out, local);
  out += R"(,"remote":)";
  append_endpoint(out, remote);
  out += "}}";
  return out;
}

// Exactly {"permit": text}, nothing repeated, nothing after; the permit a
// lower-case version-4 UUID.
IoResult<std::string> read_permit_ack(std::string_view text) {
  const auto value = json::parse_json_value(text);
  if (!value || !value->is_object() || value->as_object()->size() != 1) return unavailable();
  const json::JsonValue* permit = value->find("permit");
  if (permit == nullptr || !permit->is_text() || !records::is_uuid_v4_text(*permit->as_text())) return unavailable();
  return *permit->as_text();
}

}  // namespace

IoResult<SecretBytes> deliver_session_over_peer(GuiPeerLink& link, std::string_view body) {
  // Tested before anything else, so an empty or oversized body is neither hashed nor announced
  // over the pipe.
  if (body.empty() || body.size() > records::kPermitBodyLimit) return unavailable();
  VORN_TRY_VOID(check_gui_peer_link(link));
  const auto digest = desktop_release::sha256_hex(body);
  if (!digest) return unavailable();
  VORN_TRY_VOID(recheck_discovered_runtime(link.connection.runtime));
  if (!peer::verify_runtime_stream(link.connection.stream, peer::check_window_deadline())) return unavailable();

  // Both addresses are asked from the live socket, so the permit request names the connection that
  // will carry the body.
  const int socket = link.connection.stream.socket.get();
  const auto local = VORN_TRY(runtime::from_os(platform::socket_local_address(socket)));
  const auto remote = VORN_TRY(runtime::from_os(platform::socket_remote_address(socket)));
  const std::string request = permit_request_text(*digest, body.size(), local, remote);
  VORN_TRY_VOID(control::native_channel_send(link.pipe.handle.get(),
                                             {reinterpret_cast<const unsigned char*>(request.data()), request.size()},
                                             peer::check_window_deadline(), link.cancel.flag()));
  const SecretBytes ack = VORN_TRY(control::native_channel_receive(
      link.pipe.handle.get(), records::kPermitAckReadLimit, peer::check_window_deadline(), link.cancel.flag()));
  const std::string permit = VORN_TRY(read_permit_ack(ack.view()));

  // The link may have changed during the wait for the permit, so it is checked again before the
  // body leaves.
  VORN_TRY_VOID(check_gui_peer_link(link));
  std::string answer =
      VORN_TRY(send_runtime_request(link.connection, kMethod, kSessionPath, body, permit, link.cancel.flag()));
  // The answer comes as an ordinary string, which does not wipe itself, so it is copied into
  // SecretBytes and then cleared.
  SecretBytes reply(answer);
  secure_zero(answer.data(), answer.size());
#ifdef VORN_TEST_HOOKS
  if (g_before_final_check != nullptr) g_before_final_check();
#endif
  if (auto checked = check_gui_peer_link(link); !checked) {
    // Wiped and freed at once; the destructor then finds nothing left.
    reply.release();
    return std::unexpected(std::move(checked).error());
  }
  return reply;
}

#ifdef VORN_TEST_HOOKS
void set_before_final_link_check(FinalCheckHook hook) { g_before_final_check = hook; }
#endif

}  // namespace vorn::client
