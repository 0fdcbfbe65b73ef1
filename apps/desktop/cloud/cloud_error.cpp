/*
 * Turns a refused reply into a CloudError, starting from a generic error and replacing its parts
 * with whatever the body supplies.
 */
#include "cloud/cloud_error.hpp"

#include "json/reader.hpp"

namespace vorn::desktop::cloud {

std::string CloudError::text() const {
  return message + " (" + code + ", HTTP " + std::to_string(status) + ")";
}

CloudError cloud_error_from_response(std::string_view path, std::uint16_t status, std::string_view body_text) {
  const std::string answered = std::string(path) + " answered " + std::to_string(status);
  // The fallback for a body that does not parse or names no error: status 503 gives code
  // "http_503".
  CloudError error{"http_" + std::to_string(status), answered, status, std::nullopt};
  const auto body = json::parse_json_value(body_text);
  const json::JsonValue* named = body ? body->find("error") : nullptr;
  if (named == nullptr) return error;

  // The message and details sit beside a code text, inside a code object.
  const json::JsonValue* holder = &*body;
  if (const std::string* code_text = named->as_text()) {
    error.code = *code_text;
  } else if (const json::JsonValue* inner = named->find("code"); inner != nullptr && inner->is_text()) {
    // With the code inside an object, message and details are looked up in that object and no
    // longer at the top level.
    error.code = *inner->as_text();
    holder = named;
  } else {
    return error;
  }
  // A message that is not text is ignored, keeping the "answered" wording; details may be any JSON
  // value.
  if (const json::JsonValue* message = holder->find("message"); message != nullptr && message->is_text()) {
    error.message = *message->as_text();
  }
  if (const json::JsonValue* details = holder->find("details")) error.details = *details;
  return error;
}

}  // namespace vorn::desktop::cloud
