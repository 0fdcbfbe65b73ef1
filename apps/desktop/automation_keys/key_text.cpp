/*
 * Looks for key text in two steps, first the case-folded prefix, then a given known key byte for
 * byte; the JSON walk recurses through lists and objects and applies the first step to member
 * names and texts.
 */
#include "automation_keys/key_text.hpp"

#include <algorithm>
#include <cstddef>

namespace vorn::desktop::automation_keys {
namespace {

constexpr std::string_view kVersionedPrefix = "vorn_sk_v1_";
constexpr std::size_t kSecretLength = 43;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool holds_prefix(std::string_view text) {
  // Only the text side is folded, so kApiKeyPrefix must stay lowercase for this to match.
  const auto found = std::search(text.begin(), text.end(), kApiKeyPrefix.begin(), kApiKeyPrefix.end(),
                                 [](char a, char b) { return ascii_lower(a) == b; });
  return found != text.end();
}

}  // namespace

bool contains_api_key_text(std::string_view text, std::optional<std::string_view> known_key) {
  if (holds_prefix(text)) return true;
  // An empty key has to stop here, because find would report it at position 0 of every text.
  if (!known_key || known_key->empty()) return false;
  if (text.find(*known_key) != std::string_view::npos) return true;
  if (known_key->size() > 10 && known_key->starts_with(kVersionedPrefix)) {
    // A 54-character key gives 54 - 43 = 11, the length of the versioned prefix, so the part after
    // it is searched alone. The min keeps the subtraction from wrapping when the key is shorter
    // than 43.
    const std::size_t secret = std::min(kSecretLength, known_key->size());
    return text.find(known_key->substr(known_key->size() - secret)) != std::string_view::npos;
  }
  return false;
}

bool json_contains_api_key_text(const json::JsonValue& value) {
  if (const auto* text = value.as_text()) return contains_api_key_text(*text);
  if (const auto* list = value.as_list()) return std::any_of(list->begin(), list->end(), json_contains_api_key_text);
  if (const auto* object = value.as_object()) {
    return std::any_of(object->begin(), object->end(), [](const json::JsonObject::Member& member) {
      return contains_api_key_text(member.first) || json_contains_api_key_text(member.second);
    });
  }
  return false;
}

}  // namespace vorn::desktop::automation_keys
