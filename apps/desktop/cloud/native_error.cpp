/*
 * Turns a reply that is not a success into a NativeCallError, accepting the service's error
 * envelope only where body, status and headers agree. parse_native_response first sorts by
 * endpoint and status, then parses the body strictly and lets read_envelope check it. An envelope
 * that fails a check becomes Unexpected with the reply's status, so a caller sees Refused only
 * with a known code.
 */
#include "cloud/native_error.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "common/secret.hpp"
#include "json/reader.hpp"
#include "records/forms.hpp"

namespace vorn::desktop::cloud {
namespace {

using Kind = NativeCallError::Kind;

// Other statuses from 400 to 599, such as 500, are reported as Status without their body being
// parsed.
constexpr std::array<std::uint16_t, 9> kEnvelopeStatuses = {400, 401, 403, 404, 409, 410, 426, 429, 503};
constexpr std::uint32_t kRetryAfterLimit = 86'400;
constexpr std::size_t kMessageLimit = 240;

// Covers the capacity rather than the size, so that the remains of a longer earlier text go too.
void wipe(std::string& text) { secure_zero(text.data(), text.capacity()); }

// Overwrites every text and member name of the value.
void wipe_texts(json::JsonValue& value) {
  if (std::string* text = value.as_text()) {
    wipe(*text);
  } else if (json::JsonList* list = value.as_list()) {
    for (json::JsonValue& item : *list) wipe_texts(item);
  } else if (json::JsonObject* object = value.as_object()) {
    for (auto& member : *object) {
      // Member names come from the reply body just as the values do.
      wipe(member.first);
      wipe_texts(member.second);
    }
  }
}

// The parsed value, its texts wiped when it goes.
struct WipedValue {
  explicit WipedValue(json::JsonValue parsed) : value(std::move(parsed)) {}
  // The source of a move still runs its own destructor, so whatever the move leaves behind there
  // is walked by wipe_texts too.
  WipedValue(WipedValue&&) noexcept = default;
  // A defaulted assignment would replace the held value without wiping it first.
  WipedValue& operator=(WipedValue&&) = delete;
  ~WipedValue() { wipe_texts(value); }
  json::JsonValue value;
};

Result<WipedValue, json::RecordParseError> parse_strict(std::string_view body) {
  auto parsed = json::parse_json_value(body);
  if (!parsed) {
    json::RecordParseError error = std::move(parsed).error();
    // The whole message is replaced, which drops anything the parser put after the prefix.
    if (error.message.starts_with("duplicate field")) error.message = "duplicate native JSON key";
    return fail(std::move(error));
  }
  return WipedValue(std::move(*parsed));
}

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx: the three
// bytes 63 C3 A9 count as 2.
std::size_t scalar_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Header names compare without regard to case; the expected name is already lower case, so only
// the reply's side is folded.
bool is_retry_after(std::string_view name) {
  constexpr std::string_view kName = "retry-after";
  return name.size() == kName.size() && std::equal(name.begin(), name.end(), kName.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// A present member that is not JSON null.
const json::JsonValue* present(const json::JsonValue& object, std::string_view name) {
  const json::JsonValue* member = object.find(name);
  return member != nullptr && !member->is_null() ? member : nullptr;
}

// The envelope's refusal, or nothing when the envelope does not hold.
std::optional<NativeCallError> read_envelope(std::uint16_t status, const ReplyHeaders& headers,
                                             const json::JsonValue& envelope) {
  const json::JsonValue* error = envelope.find("error");
  const json::JsonValue* message = envelope.find("message");
  const json::JsonValue* details = envelope.find("details");
  if (error == nullptr || !error->is_text() || message == nullptr || !message->is_text()) return std::nullopt;
  // Details may be missing, but a details member of another type, null included, voids the
  // envelope.
  if (details != nullptr && !details->is_object()) return std::nullopt;
  const auto code = native_transport::from_name(*error->as_text());
  // An unknown code name voids the whole envelope instead of giving a refusal without a code.
  if (!code) return std::nullopt;

  NativeCallError refused = NativeCallError::of(Kind::Refused, status);
  refused.code = code;
  if (details != nullptr) {
    if (const json::JsonValue* retry = present(*details, "retry_after_s")) {
      const std::uint64_t* seconds = retry->as_unsigned();
      // The range is checked before the narrowing cast, which would turn 4294967296 into 0.
      if (seconds == nullptr || *seconds > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
      refused.retry_after_s = static_cast<std::uint32_t>(*seconds);
    }
    if (const json::JsonValue* fingerprint = present(*details, "registered_kx_fingerprint")) {
      const std::string* text = fingerprint->as_text();
      // A malformed fingerprint does not void the envelope. It is kept as an empty string, which
      // stays distinct from the unset optional of a missing or null member.
      refused.registered_kx_fingerprint = text != nullptr && records::is_sha256_text(*text) ? *text : std::string();
    }
  }

  // Retry-After agreement: one line equal to retry_after_s, or none without it.
  std::vector<std::string_view> retry_lines;
  for (const auto& [name, value] : headers) {
    if (is_retry_after(name)) retry_lines.push_back(value);
  }
  if (refused.retry_after_s) {
    const std::uint32_t seconds = *refused.retry_after_s;
    // With retry_after_s 30 there must be a single Retry-After line giving 30 in decimal; 0 and
    // 86401 fail even if the header agrees.
    if (seconds < 1 || seconds > kRetryAfterLimit || retry_lines.size() != 1 ||
        !records::is_decimal_text_of(retry_lines[0], seconds)) {
      return std::nullopt;
    }
  } else if (!retry_lines.empty()) {
    return std::nullopt;
  }
  // Each code belongs to one status, so a known code under a different status is not taken as a
  // refusal.
  if (native_transport::http_status(*code) != status) return std::nullopt;
  // The limit is in characters, not bytes: 240 two-byte letters take 480 bytes and still pass.
  const std::size_t length = scalar_count(*message->as_text());
  if (length < 1 || length > kMessageLimit) return std::nullopt;
  return refused;
}

}  // namespace

Result<void, json::RecordParseError> parse_native_json(std::string_view body) {
  auto parsed = parse_strict(body);
  if (!parsed) return fail(std::move(parsed).error());
  return {};
}

NativeCallError parse_native_response(NativeEndpoint endpoint, std::uint16_t status, const ReplyHeaders& headers,
                                      std::string_view body) {
  // This comes before the table lookup because 404 is also an envelope status and would otherwise
  // have its body parsed.
  if (status == 404 && endpoint == NativeEndpoint::Capabilities) return NativeCallError::of(Kind::NotFound, 404);
  if (status < 400 || status > 599) return NativeCallError::of(Kind::Unexpected, status);
  if (std::find(kEnvelopeStatuses.begin(), kEnvelopeStatuses.end(), status) == kEnvelopeStatuses.end()) {
    return NativeCallError::of(Kind::Status, status);
  }
  const auto envelope = parse_strict(body);
  if (!envelope) return NativeCallError::of(Kind::Unexpected, status);
  auto refused = read_envelope(status, headers, envelope->value);
  return refused ? std::move(*refused) : NativeCallError::of(Kind::Unexpected, status);
}

}  // namespace vorn::desktop::cloud
