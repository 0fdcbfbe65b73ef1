/*
 * Each reader takes one JSON string into a secret buffer and hands it out only once a rule from
 * wire_text accepts it. The public readers share one helper and differ in their rule, and the
 * user-code reader also consumes the colon first.
 */
#include "cloud/wire_fields.hpp"

#include "cloud/wire_text.hpp"

namespace vorn::desktop::cloud {
namespace {

Result<SecretText, json::RecordParseError> field(json::PullReader& reader, WireRule rule) {
  SecretText text;
  if (!read_wire_text(reader, rule, text)) return fail(reader.error());
  return text;
}

}  // namespace

bool read_wire_text(json::PullReader& reader, WireRule rule, SecretText& out) {
  SecretText text;
  if (!reader.read_string(text)) return false;
  if (!rule(text.view())) {
    text.release();
    return reader.fail(std::string(kInvalidWireValue));
  }
  // Reached only after the rule accepted the text, so a failed read leaves the caller's out as it
  // was.
  out = std::move(text);
  return true;
}

Result<SecretText, json::RecordParseError> deserialize_checked_wire_string(json::PullReader& reader) {
  return field(reader, is_uuid_v4);
}

Result<SecretText, json::RecordParseError> deserialize_key32_b64url(json::PullReader& reader) {
  return field(reader, is_secret43);
}

Result<SecretText, json::RecordParseError> read_user_code_value(json::PullReader& reader) {
  if (!reader.colon()) return fail(reader.error());
  return field(reader, is_user_code);
}

}  // namespace vorn::desktop::cloud
