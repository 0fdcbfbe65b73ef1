/*
 * Decides whether a text value has the exact form its kind demands, by PCRE2 patterns, by byte
 * loops or by the checks in records. The is_ predicates hold the rules and keep no state. The
 * validate_ functions pass one of them to a shared helper, which either copies a borrowed text
 * first or takes over an owned one, and then returns that same buffer or releases it.
 */
#include "cloud/wire_text.hpp"

// Must come before the include: pcre2.h reads it to map the generic names used below to the 8-bit
// library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <utility>

#include "json/text.hpp"
#include "records/date_time.hpp"
#include "records/forms.hpp"

namespace vorn::desktop::cloud {
namespace {

// The alphabet leaves out I, O, 0 and 1, so "ABCDE-23456" passes and "ABCDE-10456" does not. The
// end anchor \z, unlike $, also refuses a trailing newline.
constexpr std::string_view kUserCodePattern =
    R"(\A[ABCDEFGHJKLMNPQRSTUVWXYZ23456789]{5}-[ABCDEFGHJKLMNPQRSTUVWXYZ23456789]{5}\z)";
constexpr std::string_view kTimestampPattern =
    R"(\A[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z\z)";
// The first and last characters must not be white space, while spaces between them are allowed.
// The optional group lets a name of one character pass.
constexpr std::string_view kDisplayNameEdgesPattern = R"(\A\S(?:[^\p{Cc}\p{Cf}]*\S)?\z)";
constexpr std::string_view kDisplayNameControlPattern = R"([\p{Cc}\p{Cf}])";
constexpr std::string_view kEmailPattern =
    R"((?i)\A[a-z0-9!#$%&'*+/=?^_`{|}~-]+(?:\.[a-z0-9!#$%&'*+/=?^_`{|}~-]+)*@)"
    R"((?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?\.)+[a-z0-9](?:[a-z0-9-]*[a-z0-9])?\z)";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Unicode scalar values of a text already known to be UTF-8: every byte that does
// not continue a sequence begins one.
std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// A fixed pattern of ours always compiles; were one broken, nothing matches.
bool matches(std::string_view text, std::string_view pattern) {
  const auto r = matches_pattern(text, pattern);
  return r && *r;
}

int url_safe_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Strict unpadded URL-safe base64 into a scratch secret buffer, which is wiped as it
// goes: the decoded bytes are only counted.
bool decodes_to_32_url_safe(std::string_view text) {
  SecretBytes scratch;
  // The 43 characters that is_secret43 lets through give 32 bytes, so the buffer need not grow
  // while decoded bytes go in.
  scratch.reserve(33);
  std::uint32_t bits = 0;
  int held = 0;
  for (const char c : text) {
    const int v = url_safe_value(c);
    if (v < 0) return false;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    held += 6;
    // Two characters bring 12 bits: the upper 8 leave as a byte and 4 stay for the next round.
    if (held >= 8) {
      held -= 8;
      scratch.push_back(static_cast<unsigned char>(bits >> held));
    }
    // Drops the bits already written out, so that after the loop only the unused tail is left to
    // test.
    bits &= (1u << held) - 1;
  }
  // 43 characters carry 258 bits, which is 32 bytes and 2 spare bits. Those must be zero, or
  // several texts would decode to the same bytes. Six or more held bits would mean a last
  // character that added no byte.
  return held < 6 && bits == 0 && scratch.size() == 32;
}

std::optional<SecretText> checked_copy(std::string_view text, bool (*rule)(std::string_view)) {
  if (text.empty()) return std::nullopt;  // no rule accepts it; nothing to copy
  SecretText copy(text);
  if (rule(copy.view())) return copy;
  copy.release();
  return std::nullopt;
}

std::optional<SecretText> checked_in_place(SecretText text, bool (*rule)(std::string_view)) {
  if (rule(text.view())) return text;
  text.release();
  return std::nullopt;
}

}  // namespace

Result<bool> matches_pattern(std::string_view text, std::string_view pattern) {
  int code_error = 0;
  PCRE2_SIZE offset = 0;
  // PCRE2_UTF makes the match check the subject's encoding, and PCRE2_UCP makes \S go by Unicode
  // properties instead of ASCII.
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP, &code_error, &offset, nullptr);
  if (code == nullptr) return fail_msg("native wire pattern");
  pcre2_match_data* match = pcre2_match_data_create_from_pattern(code, nullptr);
  if (match == nullptr) {
    pcre2_code_free(code);
    return fail_msg("native wire pattern");
  }
  // An empty view may carry a null data pointer, so the match gets a real empty string instead.
  const char* subject = text.empty() ? "" : text.data();
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject), text.size(), 0, 0, match, nullptr);
  pcre2_match_data_free(match);
  pcre2_code_free(code);
  // Negative codes cover both "no match" and match errors such as invalid UTF-8, so the two look
  // alike to callers.
  return rc >= 0;
}

bool is_uuid_v4(std::string_view text) { return records::is_uuid_v4_text(text); }

bool is_base32_id(std::string_view text) { return records::is_device_id_text(text); }

bool is_hex64(std::string_view text) { return records::is_lower_hex(text, 64); }

bool is_user_code(std::string_view text) { return matches(text, kUserCodePattern); }

bool is_utc_timestamp(std::string_view text) {
  // The pattern runs first and guarantees 24 characters, which keeps substr in range. Characters
  // 17 and 18 are the seconds, so a leap second such as 23:59:60 is refused.
  return matches(text, kTimestampPattern) && records::is_rfc3339_date_time(text) && text.substr(17, 2) != "60";
}

bool is_display_name(std::string_view text) {
  // This has to precede the negated control-character test below: on invalid UTF-8 matches()
  // returns false, which that test would take as "no control character found".
  if (!json::is_valid_utf8(text)) return false;
  const std::size_t n = scalar_count(text);
  return n >= 1 && n <= 120 && matches(text, kDisplayNameEdgesPattern) &&
         !matches(text, kDisplayNameControlPattern) && !text.starts_with(kByteOrderMark) &&
         !text.ends_with(kByteOrderMark);
}

bool is_email_address(std::string_view text) {
  return json::is_valid_utf8(text) && scalar_count(text) <= 254 && matches(text, kEmailPattern);
}

bool is_key44(std::string_view text) { return text.size() == 44 && records::decode_public_key(text).has_value(); }

bool is_secret43(std::string_view text) { return text.size() == 43 && decodes_to_32_url_safe(text); }

bool is_printable_text(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first comparison; where
    // it is unsigned, they fail the second.
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

bool is_token_text(std::string_view text) {
  // A scalar value takes at most 4 bytes in UTF-8, so a text above 32,768 bytes is over the limit
  // and is refused before it is scanned.
  if (text.empty() || text.size() > 4 * 8192 || !json::is_valid_utf8(text)) return false;
  return scalar_count(text) <= 8192;
}

std::optional<SecretText> validate_uuid_v4(std::string_view text) { return checked_copy(text, is_uuid_v4); }

std::optional<SecretText> validate_base32_id(std::string_view text) { return checked_copy(text, is_base32_id); }

std::optional<SecretText> validate_hex64(std::string_view text) { return checked_copy(text, is_hex64); }

std::optional<SecretText> validate_printable_text(std::string_view text) {
  return checked_copy(text, is_printable_text);
}

std::optional<SecretText> validate_uuid_v4_owned(SecretText text) {
  return checked_in_place(std::move(text), is_uuid_v4);
}

std::optional<SecretText> validate_utc_timestamp(SecretText text) {
  return checked_in_place(std::move(text), is_utc_timestamp);
}

std::optional<SecretText> validate_display_name(SecretText text) {
  return checked_in_place(std::move(text), is_display_name);
}

}  // namespace vorn::desktop::cloud
