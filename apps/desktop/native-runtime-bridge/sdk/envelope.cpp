#include "sdk/envelope.hpp"

#include "json/writer.hpp"
#include "sdk/request.hpp"

namespace vorn::sdk {
namespace {

// The members both envelopes share. The object sorts its keys as they go in, so
// the written order is the byte order whatever the order here.
json::JsonObjectBuilder envelope_base(std::string_view nonce, bool ok) {
  json::JsonObjectBuilder out;
  out.put("nonce", nonce).put("ok", ok).put("operation", kResolveOperation).put("schema", kClientSchema);
  return out;
}

}  // namespace

json::JsonValue failure_envelope(std::string_view nonce, const ClientError& error) {
  json::JsonObjectBuilder details;
  details.put("next_action", error.next_action);
  json::JsonObjectBuilder failure;
  failure.put("details", details.finish()).put("error", error.code).put("message", std::string_view(error.message));
  return envelope_base(nonce, false).put("failure", failure.finish()).put("status", static_cast<unsigned>(error.status)).finish();
}

json::JsonValue success_envelope(std::string_view nonce, json::JsonValue handshake, json::JsonValue engine) {
  return envelope_base(nonce, true).put("engine", std::move(engine)).put("handshake", std::move(handshake)).finish();
}

std::optional<std::string> encode_envelope(const json::JsonValue& envelope) {
  std::string bytes = json::to_compact_text(envelope);
  if (bytes.size() > kEnvelopeLimit) return std::nullopt;
  return bytes;
}

}  // namespace vorn::sdk
