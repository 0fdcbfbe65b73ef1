/*
 * Decides whether a daemon event may go on by holding it against constant tables. Each event type
 * in kTypes points to a list of Check rows, and each row ties one field to a Rule. validate_event
 * searches the whole value for private names, looks the type up, compares the key set, and only
 * then runs the rows through passes. The order matters: the value rules rely on the key set having
 * been proved complete, and the key count relies on "type" having been found.
 */
#include "events/validate.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "records/date_time.hpp"

namespace vorn::desktop::events {
namespace {

using json::JsonValue;

// Names a daemon must never send to a page, compared byte for byte.
constexpr std::array<std::string_view, 8> kPrivateNames = {
    "token", "secret", "cdp_url", "refresh", "kx_priv", "password", "sign_priv", "credentials"};

// Each rule needs its own case in passes; one without a case falls through to the refusal at the
// end of that function.
enum class Rule : unsigned char {
  word,           // one of `words`
  non_empty_text,
  text,
  uuid,           // 36 characters 8-4-4-4-12 of either case, or "urn:uuid:" and those
  count,          // 0 to 2^64 - 1
  positive_count,
  integer,        // either sign
  boolean,
  date_time,      // RFC 3339 with an offset
  kinds,          // 1 to 3 distinct words, as a list
};

// The tables fill this by position, so the two flags are easy to swap: a lone true after the rule
// sets or_null, while "false, true" sets optional. The two are independent: or_null alone still
// demands the key, and optional alone still refuses a null. Only the word and kinds rules read
// words, a view that owns nothing, so the lists it points to must have static lifetime.
struct Check {
  std::string_view field;
  Rule rule;
  bool or_null = false;
  bool optional = false;  // may be left out; checked only when present
  std::span<const std::string_view> words = {};
};

struct EventType {
  std::string_view type;
  std::span<const Check> checks;  // every key but "type", in the order they are tested
};

constexpr std::array<std::string_view, 3> kLevels = {"info", "warn", "error"};
constexpr std::array<std::string_view, 2> kChannels = {"stable", "beta"};
constexpr std::array<std::string_view, 4> kResources = {"folder", "member", "invite", "ownership"};
constexpr std::array<std::string_view, 8> kSyncStates = {
    "current", "uploading", "downloading", "offline", "conflict", "pending_key", "locked", "error"};
constexpr std::array<std::string_view, 5> kProfileStates = {"starting", "running", "stopping", "stopped",
                                                            "crashed"};
constexpr std::array<std::string_view, 2> kAssets = {"population-model", "fontpack"};
constexpr std::array<std::string_view, 4> kAssetPhases = {"download", "verify", "done", "error"};
constexpr std::array<std::string_view, 2> kDirections = {"upload", "download"};
constexpr std::array<std::string_view, 4> kConflictReasons = {"offline_launch", "lease_lost", "cas_lost",
                                                              "migration_running"};
constexpr std::array<std::string_view, 6> kBrowserPhases = {"resolve", "download", "verify",
                                                            "extract", "done",     "error"};
constexpr std::array<std::string_view, 3> kInventoryKinds = {"trash", "proxies", "profiles"};

// Shared by every event type below. Its place in a list decides whether a bad time is reported
// before or after the other fields.
constexpr Check kAt{"at", Rule::date_time};

constexpr Check kDaemonLog[] = {{"level", Rule::word, false, false, kLevels}, {"message", Rule::text}, kAt};
constexpr Check kProxyCheck[] = {{"proxy_id", Rule::non_empty_text}, {"ok", Rule::boolean}, kAt};
constexpr Check kBetaChannel[] = {{"channel", Rule::word, false, false, kChannels}, kAt};
constexpr Check kTeamChanged[] = {{"workspace_id", Rule::uuid},
                                  {"resource_id", Rule::non_empty_text},
                                  {"resource", Rule::word, false, false, kResources},
                                  kAt};
// profile_id and error_code may be null but not absent: an event without either key fails the key
// set before any value is looked at.
constexpr Check kSyncChanged[] = {{"local_profile_id", Rule::uuid},
                                  {"profile_id", Rule::uuid, true},
                                  {"state", Rule::word, false, false, kSyncStates},
                                  {"dirty", Rule::boolean},
                                  {"change_seq", Rule::count},
                                  {"synced_change_seq", Rule::count},
                                  {"error_code", Rule::text, true},
                                  kAt};
// pid may be left out, but a null pid is refused. exit_code may be absent, null or a negative
// number. Neither is tied to a particular state here, since each row tests one field by itself.
constexpr Check kProfileState[] = {{"profile_id", Rule::non_empty_text},
                                   {"state", Rule::word, false, false, kProfileStates},
                                   kAt,
                                   {"pid", Rule::positive_count, false, true},
                                   {"exit_code", Rule::integer, true, true}};
constexpr Check kAssetInstall[] = {{"asset", Rule::word, false, false, kAssets},
                                   {"phase", Rule::word, false, false, kAssetPhases},
                                   kAt,
                                   {"message", Rule::text, false, true}};
constexpr Check kSyncProgress[] = {{"local_profile_id", Rule::uuid},
                                   {"direction", Rule::word, false, false, kDirections},
                                   {"bytes", Rule::count},
                                   {"total", Rule::count},
                                   kAt};
constexpr Check kSyncConflict[] = {{"local_profile_id", Rule::uuid},
                                   {"source_profile_id", Rule::uuid},
                                   {"source_revision_id", Rule::uuid},
                                   {"reason", Rule::word, false, false, kConflictReasons},
                                   kAt};
// Three event types in kTypes share this list, so a row added here becomes required for all of
// them.
constexpr Check kProfileOnly[] = {{"profile_id", Rule::non_empty_text}, kAt};
constexpr Check kBrowserInstall[] = {{"version", Rule::non_empty_text},
                                     {"phase", Rule::word, false, false, kBrowserPhases},
                                     kAt,
                                     {"bytes", Rule::count, false, true},
                                     {"total", Rule::count, false, true},
                                     {"message", Rule::text, false, true},
                                     {"code", Rule::text, false, true},
                                     {"auto", Rule::boolean, false, true}};
constexpr Check kInventoryBulkChanged[] = {
    {"kinds", Rule::kinds, false, false, kInventoryKinds}, {"count", Rule::count}, kAt};

// A new event needs both a list of checks and an entry here. The lookup takes the first entry
// whose name matches, so names must stay unique.
constexpr EventType kTypes[] = {
    {"daemon.log", kDaemonLog},
    {"proxy.check", kProxyCheck},
    {"beta.channel", kBetaChannel},
    {"team.changed", kTeamChanged},
    {"sync.changed", kSyncChanged},
    {"profile.state", kProfileState},
    {"asset.install", kAssetInstall},
    {"sync.progress", kSyncProgress},
    {"sync.conflict", kSyncConflict},
    {"profile.purged", kProfileOnly},
    {"profile.trashed", kProfileOnly},
    {"profile.restored", kProfileOnly},
    {"browser.install", kBrowserInstall},
    {"inventory.bulk_changed", kInventoryBulkChanged},
};

bool is_private_name(std::string_view name) {
  return std::find(kPrivateNames.begin(), kPrivateNames.end(), name) != kPrivateNames.end();
}

// Walks every object and list inside the value without recursion, so no depth of
// nesting can exhaust the stack.
bool holds_private_field(const JsonValue& root) {
  // The pointers refer into root, which the walk never changes, so they stay valid while the
  // vector grows.
  std::vector<const JsonValue*> pending{&root};
  while (!pending.empty()) {
    const JsonValue* value = pending.back();
    pending.pop_back();
    if (const auto* object = value->as_object()) {
      for (const auto& member : *object) {
        // Only keys are compared: {"message": "token"} passes this test, while {"message":
        // {"token": 1}} is caught when the inner object is taken from the list.
        if (is_private_name(member.first)) return true;
        pending.push_back(&member.second);
      }
    } else if (const auto* list = value->as_list()) {
      for (const auto& item : *list) pending.push_back(&item);
    }
  }
  return false;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_uuid_text(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  // The prefix is cut only at the full length of 9 + 36 = 45 characters and only in lower case.
  // Any other text of 45 characters keeps its length and fails the next test.
  if (text.size() == kUrn.size() + 36 && text.starts_with(kUrn)) text.remove_prefix(kUrn.size());
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The hyphens follow from the groups: 8 digits put the first at index 8, then each group of 4
    // puts the next 5 further on, at 13, 18 and 23. That leaves 24 to 35 for the last 12 digits.
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  }
  return true;
}

bool is_word(const JsonValue& value, std::span<const std::string_view> words) {
  const std::string* text = value.as_text();
  return text != nullptr && std::find(words.begin(), words.end(), *text) != words.end();
}

bool is_kinds(const JsonValue& value, std::span<const std::string_view> words) {
  const json::JsonList* list = value.as_list();
  // The limit of 3 equals the number of words in kInventoryKinds, the one list used with this
  // rule; a fourth word there would need the limit raised to let all of them appear together.
  if (list == nullptr || list->empty() || list->size() > 3) return false;
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (!is_word((*list)[i], words)) return false;
    // Looks for item i among the items before it; the search returns position i when there is
    // none. For trash, proxies, trash, the step i = 2 finds index 0 instead of 2, so the list is
    // refused.
    if (std::find(list->begin(), list->begin() + static_cast<std::ptrdiff_t>(i), (*list)[i]) !=
        list->begin() + static_cast<std::ptrdiff_t>(i)) {
      return false;
    }
  }
  return true;
}

bool passes(const Check& check, const JsonValue& value) {
  // Must come before the rules, which have no knowledge of or_null.
  if (check.or_null && value.is_null()) return true;
  const std::string* text = value.as_text();
  switch (check.rule) {
    case Rule::word: return is_word(value, check.words);
    case Rule::non_empty_text: return text != nullptr && !text->empty();
    case Rule::text: return text != nullptr;
    case Rule::uuid: return text != nullptr && is_uuid_text(*text);
    case Rule::count: return value.as_unsigned() != nullptr;
    case Rule::positive_count: return value.as_unsigned() != nullptr && *value.as_unsigned() >= 1;
    // Integers are reached through two accessors, one for each sign, so accepting both signs takes
    // both tests.
    case Rule::integer: return value.as_unsigned() != nullptr || value.as_negative() != nullptr;
    case Rule::boolean: return value.is_flag();
    case Rule::date_time: return text != nullptr && records::is_rfc3339_date_time(*text);
    case Rule::kinds: return is_kinds(value, check.words);
  }
  return false;
}

// Every required key present, nothing outside "type" and the type's own keys.
bool key_set_holds(const json::JsonObject& event, const EventType& type) {
  // Counts the allowed keys that are present; any key beyond them makes the object larger than the
  // count. For profile.purged, "type", "profile_id" and "at" give 3; an added "note" makes the
  // size 4 and the event is refused. This holds only while a type's list names no field twice and
  // never names "type".
  std::size_t known = 1;  // "type"
  for (const Check& check : type.checks) {
    if (event.contains(check.field)) {
      ++known;
    } else if (!check.optional) {
      return false;
    }
  }
  return known == event.size();
}

}  // namespace

Result<void, std::string> validate_event(const JsonValue& event) {
  const json::JsonObject* object = event.as_object();
  if (object == nullptr) return fail(std::string("event is not an object"));
  if (holds_private_field(event)) return fail(std::string("event contains private field"));
  const JsonValue* type_value = object->find("type");
  if (type_value == nullptr || !type_value->is_text()) return fail(std::string("invalid type"));
  const std::string& type_name = *type_value->as_text();
  const auto type = std::find_if(std::begin(kTypes), std::end(kTypes),
                                 [&](const EventType& t) { return t.type == type_name; });
  if (type == std::end(kTypes)) return fail(std::string("unknown event type"));
  if (!key_set_holds(*object, *type)) return fail(std::string("unknown or missing event field"));
  // Stops at the first failing row, so a daemon.log event with both a bad level and a bad time
  // reports "invalid level".
  for (const Check& check : type->checks) {
    const JsonValue* value = object->find(check.field);
    // Only an optional key can be missing here, because key_set_holds has already refused an event
    // that lacks a required one.
    if (value == nullptr) continue;  // an optional key left out
    if (!passes(check, *value)) return fail("invalid " + std::string(check.field));
  }
  return {};
}

}  // namespace vorn::desktop::events
