/*
 * Turns JSON received from the daemon into checked native values, or into nothing. The device
 * reader fetches each field by position, whichever form the JSON has, runs it through its
 * validator and builds the result only when all have passed. The error reader does the same for
 * the code in a refusal, which the hand-over then logs and maps.
 */
#include "native_transport/native_device.hpp"

#include <array>

#include "common/secret.hpp"
#include "json/reader.hpp"
#include "records/forms.hpp"

namespace vorn::desktop::native_transport {
namespace {

// The order matters twice: it is the array form's layout, and `read_native_device` addresses the
// fields by the literal indexes 0 to 6.
constexpr std::array<std::string_view, 7> kFields = {"device_id", "sign_pub", "kx_pub", "hw_hash",
                                                     "platform",  "app_version", "kx_guard"};

// The field at `index` of either form; null when absent.
const json::JsonValue* field(const json::JsonValue& value, std::size_t index) {
  // A list of six values gives null for index 6, which reads as an absent `kx_guard`.
  if (const auto* list = value.as_list()) return index < list->size() ? &(*list)[index] : nullptr;
  return value.find(kFields[index]);
}

// A text the validator accepts, else nothing (a rejected text is wiped).
template <class Valid>
std::optional<std::string> checked_text(const json::JsonValue* value, Valid valid) {
  if (value == nullptr || value->as_text() == nullptr) return std::nullopt;
  std::string text = *value->as_text();
  if (valid(text)) return text;
  secure_zero(text.data(), text.capacity());
  return std::nullopt;
}

// Takes the platform as a plain text, "linux", or as an object with that single key and a null
// value, {"linux": null}. Names are case-sensitive.
std::optional<NativePlatform> read_platform(const json::JsonValue* value) {
  if (value == nullptr) return std::nullopt;
  std::string_view name;
  if (const auto* text = value->as_text()) {
    name = *text;
  } else if (const auto* object = value->as_object(); object && object->size() == 1 &&
                                                      object->begin()->second.is_null()) {
    name = object->begin()->first;
  } else {
    return std::nullopt;
  }
  if (name == "windows") return NativePlatform::Windows;
  if (name == "linux") return NativePlatform::Linux;
  return std::nullopt;
}

bool is_key(std::string_view text) { return records::decode_public_key(text).has_value(); }

}  // namespace

std::optional<NativeTargetDevice> read_native_device(const json::JsonValue& value) {
  if (!value.is_object() && !value.is_list()) return std::nullopt;
  auto device_id = checked_text(field(value, 0), [](std::string_view t) { return records::is_device_id_text(t); });
  auto sign_pub = checked_text(field(value, 1), is_key);
  auto kx_pub = checked_text(field(value, 2), is_key);
  auto hw_hash = checked_text(field(value, 3), [](std::string_view t) { return records::is_sha256_text(t); });
  const auto platform = read_platform(field(value, 4));
  auto app_version = checked_text(field(value, 5), [](std::string_view) { return true; });
  const json::JsonValue* guard = field(value, 6);
  // The guard may be missing, but a value that is present and not a flag rejects the whole device.
  const bool guard_ok = guard == nullptr || guard->as_flag() != nullptr;
  if (!device_id || !sign_pub || !kx_pub || !hw_hash || !platform || !app_version || !guard_ok) return std::nullopt;
  return NativeTargetDevice{std::move(*device_id), std::move(*sign_pub),    std::move(*kx_pub),
                            std::move(*hw_hash),   *platform,               std::move(*app_version),
                            guard != nullptr && *guard->as_flag()};
}

std::optional<std::string> daemon_error_code(std::string_view body) {
  const auto value = json::parse_json_value(body);
  if (!value || !value->is_object()) return std::nullopt;
  const auto* error = value->find("error");
  const std::string* code = error ? error->as_text() : nullptr;
  // The length and character limits keep the text fit for a log line. The code need not be a known
  // one; `from_name` decides that later.
  if (code == nullptr || code->empty() || code->size() > 64) return std::nullopt;
  for (const char c : *code) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.')) return std::nullopt;
  }
  return *code;
}

}  // namespace vorn::desktop::native_transport
