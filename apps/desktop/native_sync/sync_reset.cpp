/*
 * Reads a reset intent from the page's JSON and checks an account-service status body against it.
 * Both readers take exact shapes: a missing, extra or mistyped member refuses the whole text. The
 * small helpers take a possibly null JSON value and answer null, nullopt or false for one that
 * does not fit, so validate_reset_receipt can chain them into two long conditions, first for the
 * outer status and then for the receipt inside it. The second condition uses values that the first
 * has proved present.
 */
#include "native_sync/sync_reset.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <utility>

#include "cloud/wire_text.hpp"
#include "json/pull_object.hpp"
#include "json/reader.hpp"
#include "records/forms.hpp"

namespace vorn::desktop::native_sync {
namespace {

constexpr std::string_view kIntentWhat = "struct ResetInitIntent";
// The order is part of the contract: match_intent_key returns a position in this array, and the
// switch in read_reset_intent picks the target by that same position. Moving a name means moving
// its case.
constexpr std::array<std::string_view, 3> kIntentKeys = {"expected_workspace_id", "reset_id", "sync_generation"};
// The default upper bound of integer(): whole numbers up to here stay exact even for a JSON reader
// that keeps numbers as doubles.
constexpr std::uint64_t kMaxSafeInteger = 9007199254740991ULL;  // 2^53 - 1
constexpr std::string_view kRestoreWarningText = "previously_authorized_restore_may_finish";

Result<std::size_t> match_intent_key(std::string_view key) {
  for (std::size_t i = 0; i < kIntentKeys.size(); ++i) {
    if (kIntentKeys[i] == key) return i;
  }
  return fail_msg("unknown field `" + std::string(key) + "`");
}

// A string of the wrong form is wiped here, and the reader is put in the failed state so that
// read_reset_intent reports this message.
bool read_uuid(json::PullReader& r, SecretText& out) {
  if (!r.read_string(out)) return false;
  if (records::is_uuid_v4_text(out.view())) return true;
  out.release();
  return r.fail("invalid native wire value");
}

// The object's member `name`, or null when it is missing.
const json::JsonValue* member(const json::JsonObject& object, std::string_view name) { return object.find(name); }

// An object of exactly `keys`; duplicates were refused by the strict reading.
const json::JsonObject* exact_object(const json::JsonValue* value, std::initializer_list<std::string_view> keys) {
  if (value == nullptr) return nullptr;
  const json::JsonObject* object = value->as_object();
  // Equal size plus the presence of each listed key leaves no room for an extra one. After a
  // non-null result, member() with one of these keys cannot give null, which is why some callers
  // use it without a test.
  if (object == nullptr || object->size() != keys.size()) return nullptr;
  for (const std::string_view key : keys) {
    if (!object->contains(key)) return nullptr;
  }
  return object;
}

// A JSON number without sign or fraction, at most `max`.
std::optional<std::uint64_t> integer(const json::JsonValue* value, std::uint64_t min = 0,
                                     std::uint64_t max = kMaxSafeInteger) {
  // The result tells whether the number is acceptable, not whether it is non-zero: an optional
  // holding 0 still counts as true. With bounds 0 and 0, as for waiting_leases, 0 passes, while 1,
  // -1 and "0" are refused.
  if (value == nullptr) return std::nullopt;
  const std::uint64_t* n = value->as_unsigned();
  if (n == nullptr || *n < min || *n > max) return std::nullopt;
  return *n;
}

bool text_is(const json::JsonValue* value, std::string_view expected) {
  const std::string* text = value == nullptr ? nullptr : value->as_text();
  return text != nullptr && *text == expected;
}

bool uuid_is(const json::JsonValue* value, std::string_view expected) {
  // The form is tested on `expected`, which by then equals the value. An intent with an empty or
  // malformed identifier thus matches nothing, even a body that repeats the same text.
  return text_is(value, expected) && records::is_uuid_v4_text(expected);
}

bool timestamp(const json::JsonValue* value) {
  const std::string* text = value == nullptr ? nullptr : value->as_text();
  return text != nullptr && cloud::is_utc_timestamp(*text);
}

bool true_flag(const json::JsonValue* value) {
  const bool* flag = value == nullptr ? nullptr : value->as_flag();
  return flag != nullptr && *flag;
}

bool null_or_restore(const json::JsonValue* value, RestoreRecordKind kind) {
  return value != nullptr && (value->is_null() || validate_restore_record(*value, kind));
}

// One message for each mismatch, so the caller learns that the receipt was refused but not which
// member was at fault.
Result<std::uint64_t> refused() { return fail_msg("invalid sync reset receipt"); }

}  // namespace

Result<ResetInitIntent> read_reset_intent(std::string_view text) {
  json::PullReader r(text);
  ResetInitIntent intent;
  const auto read = [&](std::size_t i) {
    switch (i) {
      case 0: return read_uuid(r, intent.expected_workspace_id);
      case 1: return read_uuid(r, intent.reset_id);
      default: return r.read_unsigned(intent.sync_generation);
    }
  };
  const bool ok = json::read_object_or_tuple(r, kIntentWhat, kIntentKeys, 0, kIntentKeys.size(), match_intent_key, read);
  // Text left over after a well-formed intent is a refusal too; the fixed message serves when the
  // reader holds no error of its own.
  if (!ok || !r.end()) {
    intent.expected_workspace_id.release();
    intent.reset_id.release();
    return fail_msg(r.failed() ? r.error().message : "invalid native wire value");
  }
  return intent;
}

// The two kinds share the warning text and the true flag. A warning must count at least one
// unreconciled promotion, while an override may count zero abandoned ones but has to name its view
// and snapshot digest.
bool validate_restore_record(const json::JsonValue& value, RestoreRecordKind kind) {
  if (kind == RestoreRecordKind::warning) {
    const json::JsonObject* o =
        exact_object(&value, {"unreconciled_promotions", "warning", "reconcile_before_use"});
    return o != nullptr && integer(member(*o, "unreconciled_promotions"), 1) &&
           text_is(member(*o, "warning"), kRestoreWarningText) && true_flag(member(*o, "reconcile_before_use"));
  }
  const json::JsonObject* o = exact_object(
      &value, {"view_id", "snapshot_sha256", "abandoned_promotions", "warning", "reconcile_before_use"});
  if (o == nullptr) return false;
  const std::string* view_id = member(*o, "view_id")->as_text();
  const std::string* sha = member(*o, "snapshot_sha256")->as_text();
  return view_id != nullptr && records::is_uuid_v4_text(*view_id) && sha != nullptr &&
         records::is_sha256_text(*sha) && integer(member(*o, "abandoned_promotions")) &&
         text_is(member(*o, "warning"), kRestoreWarningText) && true_flag(member(*o, "reconcile_before_use"));
}

Result<std::uint64_t> validate_reset_receipt(std::string_view body, const ResetInitIntent& intent) {
  const auto parsed = json::parse_json_value(body);
  if (!parsed) return refused();
  const json::JsonObject* status =
      exact_object(&*parsed, {"reset_id", "workspace_id", "expected_generation", "current_generation", "status",
                              "expires_at", "waiting_leases", "waiting_promotions", "restore_override_view",
                              "restore_warning", "receipt"});
  if (status == nullptr) return refused();
  const json::JsonObject* receipt =
      exact_object(member(*status, "receipt"),
                   {"reset_id", "workspace_id", "previous_generation", "sync_generation", "committed_at",
                    "next_key_version", "next_recovery_generation", "key_state", "cleanup", "restore_override"});
  if (receipt == nullptr) return refused();

  // Views into the intent's own buffers, so the intent must not be released before the checks end.
  const std::string_view reset_id = intent.reset_id.view();
  const std::string_view workspace_id = intent.expected_workspace_id.view();
  const auto previous = integer(member(*receipt, "previous_generation"));
  const auto current = integer(member(*status, "current_generation"), 1);
  const auto expected = integer(member(*status, "expected_generation"));
  // The order of the terms matters: `previous`, `expected` and `current` are each tested before
  // they are dereferenced. For an intent with sync_generation 5, the status must say current 5,
  // and its expected_generation must equal the receipt's previous_generation.
  const bool status_ok = uuid_is(member(*status, "reset_id"), reset_id) &&
                         uuid_is(member(*status, "workspace_id"), workspace_id) && previous && expected &&
                         *expected == *previous && current && *current == intent.sync_generation &&
                         text_is(member(*status, "status"), "committed") && timestamp(member(*status, "expires_at")) &&
                         integer(member(*status, "waiting_leases"), 0, 0) &&
                         integer(member(*status, "waiting_promotions"), 0, 0) &&
                         member(*status, "restore_override_view")->is_null() &&
                         null_or_restore(member(*status, "restore_warning"), RestoreRecordKind::warning);
  if (!status_ok) return refused();

  const auto generation = integer(member(*receipt, "sync_generation"));
  const auto next_key_version = integer(member(*receipt, "next_key_version"), 1);
  // `*current` and `*previous` are used untested because the return above has already refused
  // their absence. Continuing the example, sync_generation must be 5 and previous_generation 4; a
  // receipt going from 3 to 5 fails. The bound in integer() keeps `*previous + 1` from wrapping.
  const bool receipt_ok = uuid_is(member(*receipt, "reset_id"), reset_id) &&
                          uuid_is(member(*receipt, "workspace_id"), workspace_id) && generation &&
                          *generation == *current && *generation == *previous + 1 &&
                          timestamp(member(*receipt, "committed_at")) && next_key_version &&
                          integer(member(*receipt, "next_recovery_generation"), 1) &&
                          text_is(member(*receipt, "key_state"), "uninitialized") &&
                          text_is(member(*receipt, "cleanup"), "queued") &&
                          null_or_restore(member(*receipt, "restore_override"), RestoreRecordKind::override);
  if (!receipt_ok) return refused();
  // At least 1 by the bound above; send_reset_init_request later demands it as the daemon's active
  // key version.
  return *next_key_version;
}

}  // namespace vorn::desktop::native_sync
