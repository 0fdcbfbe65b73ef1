/*
 * Turns request bytes into a ClientRequest, or into invalid_request with no word on which rule
 * broke. Checks on the raw bytes come before the JSON parse, so an oversized input is never
 * parsed, and the result is filled only once the members have been checked.
 */
#include "sdk/request.hpp"

#include <algorithm>

#include "json/reader.hpp"
#include "json/text.hpp"
#include "records/engine.hpp"

namespace vorn::sdk {
namespace {

constexpr std::size_t kNonceLength = 43;

constexpr bool is_nonce_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// An absent member (null) or one that is not text counts as unequal, so callers pass the result of
// find directly.
bool is_text_equal(const json::JsonValue* value, std::string_view expected) {
  return value != nullptr && value->is_text() && *value->as_text() == expected;
}

}  // namespace

Result<ClientRequest, RequestFailure> validate_client_request(std::string_view bytes) {
  const auto invalid = [] { return fail(RequestFailure::invalid_request); };
  if (bytes.empty() || bytes.size() > kRequestLimit) return invalid();
  // These three bytes are valid UTF-8, so the next check alone would let them through.
  if (bytes.starts_with("\xef\xbb\xbf")) return invalid();
  if (!json::is_valid_utf8(bytes)) return invalid();
  const auto value = json::parse_release_json(bytes);
  if (!value) return invalid();
  const json::JsonObject* object = value->as_object();
  if (object == nullptr || object->empty()) return invalid();

  if (!is_text_equal(object->find("schema"), kClientSchema)) return invalid();
  const json::JsonValue* nonce = object->find("nonce");
  if (nonce == nullptr || !nonce->is_text()) return invalid();
  const std::string& nonce_text = *nonce->as_text();
  if (nonce_text.size() != kNonceLength || !std::ranges::all_of(nonce_text, is_nonce_byte)) return invalid();
  if (!is_text_equal(object->find("operation"), kResolveOperation)) return invalid();

  // Three of the five are there already.
  const json::JsonValue* binding = object->find("binding");
  const json::JsonValue* engine_version = object->find("engine_version");
  // With schema, nonce and operation found, these two make five, so a size of 5 leaves no room for
  // an unknown key.
  if (object->size() != 5 || binding == nullptr || engine_version == nullptr) return invalid();

  auto parsed = parse_client_binding(*binding);
  if (!parsed) return invalid();

  ClientRequest request;
  // A JSON null leaves the version unset; a number or an object is refused.
  if (const std::string* version = engine_version->as_text()) {
    if (!records::is_engine_version(*version)) return invalid();
    request.engine_version = *version;
  } else if (!engine_version->is_null()) {
    return invalid();
  }
  request.nonce = nonce_text;
  request.binding = std::move(*parsed);
  return request;
}

}  // namespace vorn::sdk
