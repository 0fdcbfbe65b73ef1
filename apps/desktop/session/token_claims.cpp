/*
 * Reads single claims out of an access token and tests the shape of ids, keys and dates, without
 * checking a signature. A token is cut at its dots, the payload is decoded from base64url and
 * parsed as JSON, and one claim is then picked by name and type. The workspace and expiry claims
 * insist on three parts, while the general text claim accepts a token with fewer or more. The
 * functions share no state.
 */
#include "session/token_claims.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "device/device_keys.hpp"
#include "events/session_manager.hpp"
#include "json/reader.hpp"
#include "records/date_time.hpp"

namespace vorn::desktop::session {
namespace {

bool is_base64url_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The claims of a payload part: one JSON value, decoded from unpadded base64url.
std::optional<json::JsonValue> payload_claims(std::string_view payload) {
  // Checking the alphabet first also refuses "=" padding.
  if (payload.empty() || !std::all_of(payload.begin(), payload.end(), is_base64url_char)) return std::nullopt;
  // The payload is a copy of part of a bearer token: decoded in a wiped buffer.
  const auto bytes = device::decode_base64(payload, '-', '_', false);
  if (!bytes) return std::nullopt;
  auto claims = json::parse_json_value(bytes->view());
  if (!claims) return std::nullopt;
  return std::move(*claims);
}

// The claims of a token of exactly three parts.
std::optional<json::JsonValue> three_part_claims(std::string_view token) {
  // Two dots make three parts, though a part may be empty; an empty payload is refused later.
  if (std::count(token.begin(), token.end(), '.') != 2) return std::nullopt;
  const std::size_t first = token.find('.');
  // For "aa.bbb.cc" the dots are at 2 and 6, so the part starts at 3 and has 6 - 2 - 1 = 3
  // characters: "bbb".
  return payload_claims(token.substr(first + 1, token.find('.', first + 1) - first - 1));
}

}  // namespace

std::optional<std::string> token_string_claim(std::string_view token, std::string_view name) {
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const std::string_view rest = token.substr(first + 1);
  // Without a second dot, find gives npos and substr takes the whole rest, so "header.payload"
  // works too.
  const auto claims = payload_claims(rest.substr(0, rest.find('.')));
  if (!claims) return std::nullopt;
  const json::JsonValue* claim = claims->find(name);
  if (claim == nullptr || !claim->is_text()) return std::nullopt;
  return *claim->as_text();
}

Result<std::optional<std::string>, ClaimError> token_workspace_claim(std::string_view token) {
  const auto claims = three_part_claims(token);
  if (!claims || !claims->is_object()) return fail(ClaimError{});
  const json::JsonValue* claim = claims->find("ws");
  // Success holding none: the token is sound but names no workspace, which callers can tell from
  // the failures around it.
  if (claim == nullptr || claim->is_null()) return std::optional<std::string>();
  const std::string* text = claim->as_text();
  if (text == nullptr || text->empty()) return fail(ClaimError{});
  return std::optional<std::string>(*text);
}

std::optional<std::int64_t> token_exp_claim(std::string_view token) {
  const auto claims = three_part_claims(token);
  if (!claims) return std::nullopt;
  const json::JsonValue* claim = claims->find("exp");
  if (claim == nullptr) return std::nullopt;
  if (const std::int64_t* negative = claim->as_negative()) return *negative;
  const std::uint64_t* number = claim->as_unsigned();
  // 9223372036854775807 is the last value accepted; one more would not fit the signed result, so
  // it gives none.
  if (number == nullptr || *number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(*number);
}

std::optional<std::string> canonical_uuid_or_none(std::optional<std::string> text) {
  if (!text || !events::is_canonical_uuid(*text)) return std::nullopt;
  return text;
}

bool is_base64_key32(std::string_view text) {
  // 32 bytes are ten groups of three and two left over: 40 characters, then three more and one
  // "=", 44 in all. The size test also keeps back() off an empty text.
  if (text.size() != 44 || text.back() != '=') return false;
  return std::all_of(text.begin(), text.end() - 1, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  });
}

std::optional<std::int64_t> rfc3339_unix_seconds(std::string_view text) {
  const auto parts = records::parse_rfc3339_date_time(text);
  if (!parts) return std::nullopt;
  using namespace std::chrono;
  const sys_days date{year{parts->year} / month{static_cast<unsigned>(parts->month)} /
                      day{static_cast<unsigned>(parts->day)}};
  const std::int64_t clock = std::int64_t{parts->hour} * 3600 + std::int64_t{parts->minute} * 60 + parts->second;
  // For 1970-01-02T01:00:30+01:00 this is 1 * 86400 + 3630 - 60 * 60 = 86430. A negative offset
  // adds time instead.
  return std::int64_t{date.time_since_epoch().count()} * 86400 + clock - std::int64_t{parts->offset_minutes} * 60;
}

}  // namespace vorn::desktop::session
