/*
 * Runs event texts through validate_event and compares the verdict, "ok" or the exact failure
 * text. One complete event per type serves as a base, and the table rows change, add or remove
 * single members with the JSON edit helpers. Since an event may break several rules at once, some
 * rows do so on purpose to fix which failure is reported first. The tests go from the set of keys,
 * through the order of the checks, to the values of single fields.
 */
#include "events/validate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "json_edit.hpp"

namespace vorn::desktop::events {
namespace {

using json::JsonValue;
using test_json::parse;
using test_json::with;
using test_json::without;

constexpr const char* kUuid = "0123abcd-ef01-4abc-8def-0123456789ab";

std::string event_verdict(const std::string& text) {
  auto checked = validate_event(parse(text));
  return checked ? "ok" : checked.error();
}

// One event type in its fullest form, so that removing any one key tests whether that key is
// required.
struct TypeCase {
  std::string event;                  // every key present, the optional ones too
  std::vector<std::string> optional;  // keys that may be left out
};

// A member without braces, to be joined into an event text. It covers a leap day, a fraction and a
// numeric offset at once. This and kU must stay above the events: globals of one source file are
// initialised in order of definition, and the events copy their text.
const std::string kAt = R"("at":"2024-02-29T23:59:59.123+01:00")";
// The quotes are included, so it can stand directly as a JSON value.
const std::string kU = std::string("\"") + kUuid + "\"";

const std::string kLog = R"({"type":"daemon.log","level":"info","message":"m",)" + kAt + "}";
const std::string kTeam =
    R"({"type":"team.changed","workspace_id":)" + kU + R"(,"resource":"folder","resource_id":"r",)" + kAt + "}";
const std::string kSyncChanged = R"({"type":"sync.changed","local_profile_id":)" + kU + R"(,"profile_id":)" + kU +
                                 R"(,"state":"current","dirty":false,"change_seq":3,"synced_change_seq":2,)" +
                                 R"("error_code":"e",)" + kAt + "}";
const std::string kProfileState =
    R"({"type":"profile.state","profile_id":"p","state":"running","pid":42,"exit_code":-1,)" + kAt + "}";
const std::string kSyncProgress = R"({"type":"sync.progress","local_profile_id":)" + kU +
                                  R"(,"direction":"upload","bytes":1,"total":2,)" + kAt + "}";
// Holds all the optional keys too; the table below lists five that may be left out.
const std::string kBrowser = R"({"type":"browser.install","version":"1.2","phase":"download","bytes":1,)"
                             R"("total":2,"message":"m","code":"c","auto":true,)" + kAt + "}";
const std::string kInventory =
    R"({"type":"inventory.bulk_changed","kinds":["trash","profiles"],"count":4,)" + kAt + "}";

// Has to follow the event texts above, which it copies while the globals are initialised.
const TypeCase kTypes[] = {
    {kLog, {}},
    {R"({"type":"proxy.check","proxy_id":"x","ok":true,)" + kAt + "}", {}},
    {R"({"type":"beta.channel","channel":"beta",)" + kAt + "}", {}},
    {kTeam, {}},
    {kSyncChanged, {}},
    {kProfileState, {"pid", "exit_code"}},
    {R"({"type":"asset.install","asset":"fontpack","phase":"verify","message":"m",)" + kAt + "}", {"message"}},
    {kSyncProgress, {}},
    {R"({"type":"sync.conflict","local_profile_id":)" + kU + R"(,"source_profile_id":)" + kU +
         R"(,"source_revision_id":)" + kU + R"(,"reason":"cas_lost",)" + kAt + "}",
     {}},
    {R"({"type":"profile.purged","profile_id":"p",)" + kAt + "}", {}},
    {R"({"type":"profile.trashed","profile_id":"p",)" + kAt + "}", {}},
    {R"({"type":"profile.restored","profile_id":"p",)" + kAt + "}", {}},
    {kBrowser, {"bytes", "total", "message", "code", "auto"}},
    {kInventory, {}},
};

TEST(ValidateEvent, every_type_passes_whole_and_refuses_a_missing_required_or_an_extra_key) {
  // Guards the table itself: a dropped row would otherwise go unnoticed, because the loop would
  // just test fewer types.
  ASSERT_EQ(std::size(kTypes), 14u);
  for (const TypeCase& c : kTypes) {
    EXPECT_EQ(event_verdict(c.event), "ok") << c.event;
    EXPECT_EQ(event_verdict(with(c.event, "extra", "1")), "unknown or missing event field") << c.event;
    // Kept in a variable because as_object gives a pointer into the value, which has to live as
    // long as the loop.
    const JsonValue full = parse(c.event);
    for (const auto& member : *full.as_object()) {
      const std::string& key = member.first;
      // Without its type an event fails earlier and with another text, "invalid type", which the
      // next test covers.
      if (key == "type") continue;
      const bool optional = std::find(c.optional.begin(), c.optional.end(), key) != c.optional.end();
      // Removes one key at a time: a profile.state without its pid still passes, but without its
      // state it does not.
      EXPECT_EQ(event_verdict(without(c.event, key)), optional ? "ok" : "unknown or missing event field")
          << c.event << " without " << key;
    }
  }
}

struct Case {
  std::string event;
  std::string expected;  // "ok" or the failure text
};

void expect_cases(const std::vector<Case>& cases) {
  // EXPECT lets the remaining rows run after a failure, and the event text in the message tells
  // which row it was.
  for (const Case& c : cases) EXPECT_EQ(event_verdict(c.event), c.expected) << c.event;
}

// The search for private names comes before the checks of the type and the key set, so it wins
// when several of them would fail.
TEST(ValidateEvent, shape_private_fields_and_type_come_first_in_that_order) {
  const std::string unknown = R"({"type":"daemon.note",)" + kAt + "}";
  // An extra key holding a nested "credentials" is reported as private, not as unknown. The same
  // goes for an event of unknown type or with no type at all. Names are compared with their case,
  // so "Token" is merely an extra key.
  expect_cases({
      {"[]", "event is not an object"},
      {R"("daemon.log")", "event is not an object"},
      {with(kLog, "extra", R"({"a":{"credentials":1}})"), "event contains private field"},
      {with(kLog, "extra", R"([1,[{"token":"t"}]])"), "event contains private field"},
      {with(unknown, "extra", R"([{"token":"t"}])"), "event contains private field"},
      {with(without(kLog, "type"), "password", "1"), "event contains private field"},
      {with(kLog, "message", R"("token")"), "ok"},  // a private name as a value is no field
      {with(kLog, "Token", "1"), "unknown or missing event field"},
      {without(kLog, "type"), "invalid type"},
      {with(kLog, "type", "5"), "invalid type"},
      {unknown, "unknown event type"},
      {with(kLog, "type", R"("Daemon.log")"), "unknown event type"},
      {with(kLog, "level", "3"), "invalid level"},
  });
  for (const char* name :
       {"token", "secret", "cdp_url", "refresh", "kx_priv", "password", "sign_priv", "credentials"}) {
    // The value is null and sits one object deep: the name alone is enough, whatever it holds.
    EXPECT_EQ(event_verdict(with(kLog, "extra", std::string(R"({"x":{")") + name + R"(":null}})")),
              "event contains private field")
        << name;
  }
}

TEST(ValidateEvent, value_rules_of_the_types) {
  // Both fields are bad, and the expected text names resource_id, so that one is checked before
  // resource.
  const std::string team_bad = with(with(kTeam, "resource_id", R"("")"), "resource", R"("x")");
  // The pid and the exit code may both be left out, but only the exit code may be null. An exit
  // code takes the lowest signed 64-bit number and refuses 1.5 and -0. UUIDs pass in either case
  // and with the urn:uuid: prefix, but not without hyphens or a digit short. A kind may not occur
  // twice, even with others in between. Where two fields are bad, level is reported before message
  // and at before pid.
  expect_cases({
      {with(kLog, "message", R"("")"), "ok"},
      {with(kLog, "level", R"("debug")"), "invalid level"},
      {with(kLog, "message", "5"), "invalid message"},
      {with(with(kLog, "level", R"("debug")"), "message", "5"), "invalid level"},
      {without(without(kProfileState, "pid"), "exit_code"), "ok"},
      {with(kProfileState, "exit_code", "null"), "ok"},
      {with(kProfileState, "exit_code", "-9223372036854775808"), "ok"},
      {with(kProfileState, "exit_code", "1.5"), "invalid exit_code"},
      {with(kProfileState, "exit_code", "-0"), "invalid exit_code"},
      {with(kProfileState, "pid", "0"), "invalid pid"},
      {with(kProfileState, "pid", "null"), "invalid pid"},
      {with(with(kProfileState, "pid", "0"), "at", R"("x")"), "invalid at"},
      {with(kSyncChanged, "profile_id", "null"), "ok"},
      {with(kSyncChanged, "profile_id", R"("")"), "invalid profile_id"},
      {with(kSyncChanged, "error_code", "null"), "ok"},
      {with(kSyncChanged, "error_code", "3"), "invalid error_code"},
      {with(kSyncChanged, "local_profile_id", "null"), "invalid local_profile_id"},
      {with(kTeam, "workspace_id", R"("0123ABCD-EF01-4ABC-8DEF-0123456789AB")"), "ok"},
      {with(kTeam, "workspace_id", R"("urn:uuid:0123abcd-ef01-4abc-8def-0123456789ab")"), "ok"},
      {with(kTeam, "workspace_id", R"("0123abcd-ef01-0abc-0def-0123456789ab")"), "ok"},  // no version rule
      {with(kTeam, "workspace_id", R"("0123abcdef014abc8def0123456789ab")"), "invalid workspace_id"},
      {with(kTeam, "workspace_id", R"("0123abcd-ef01-4abc-8def-0123456789ag")"), "invalid workspace_id"},
      {with(kTeam, "workspace_id", R"("urn:uuid:0123abcd-ef01-4abc-8def-0123456789a")"), "invalid workspace_id"},
      {team_bad, "invalid resource_id"},
      {with(kTeam, "resource", R"("x")"), "invalid resource"},
      {with(kInventory, "kinds", "[]"), "invalid kinds"},
      {with(kInventory, "kinds", R"(["trash","trash"])"), "invalid kinds"},
      {with(kInventory, "kinds", R"(["trash","proxies","profiles","trash"])"), "invalid kinds"},
      {with(kInventory, "kinds", R"(["trash","proxies","profiles"])"), "ok"},
      {with(kInventory, "kinds", R"(["Trash"])"), "invalid kinds"},
      {with(kInventory, "kinds", R"("trash")"), "invalid kinds"},
      {with(kInventory, "count", "0"), "ok"},
      {with(kInventory, "count", "-1"), "invalid count"},
      {with(kBrowser, "auto", R"("true")"), "invalid auto"},
      {with(kBrowser, "code", "null"), "invalid code"},
      {with(kBrowser, "version", R"("")"), "invalid version"},
  });
}

TEST(ValidateEvent, counts_hold_every_unsigned_64_bit_integer_and_nothing_else) {
  // The largest accepted count is 2^64 - 1, and one more is refused instead of wrapping to 0. The
  // spelling matters too: 1.0 and 1e2 are whole numbers in value but are not written as integers.
  expect_cases({
      {with(kSyncProgress, "bytes", "0"), "ok"},
      {with(kSyncProgress, "bytes", "18446744073709551615"), "ok"},
      {with(kSyncProgress, "bytes", "18446744073709551616"), "invalid bytes"},
      {with(kSyncProgress, "bytes", "-1"), "invalid bytes"},
      {with(kSyncProgress, "bytes", "1.0"), "invalid bytes"},
      {with(kSyncProgress, "bytes", "1e2"), "invalid bytes"},
      {with(kSyncProgress, "bytes", R"("1")"), "invalid bytes"},
      {with(kSyncProgress, "total", "null"), "invalid total"},
  });
}

TEST(ValidateEvent, at_is_an_rfc3339_date_time_with_an_offset) {
  // Lower-case t and z and a leap second of 60 pass, whereas a space in place of the T or a date
  // alone does not. The calendar is checked as well: 29 February is refused in 2023, though kAt
  // uses it in the leap year 2024.
  expect_cases({
      {with(kLog, "at", R"("2024-05-01T10:00:00Z")"), "ok"},
      {with(kLog, "at", R"("2024-05-01t10:00:00z")"), "ok"},
      {with(kLog, "at", R"("2024-05-01T10:00:00-07:30")"), "ok"},
      {with(kLog, "at", R"("2016-12-31T23:59:60Z")"), "ok"},
      {with(kLog, "at", R"("2024-05-01")"), "invalid at"},
      {with(kLog, "at", R"("2024-13-01T10:00:00Z")"), "invalid at"},
      {with(kLog, "at", R"("2023-02-29T10:00:00Z")"), "invalid at"},
      {with(kLog, "at", R"("2024-05-01 10:00:00Z")"), "invalid at"},
      {with(kLog, "at", "1714557600"), "invalid at"},
  });
}

}  // namespace
}  // namespace vorn::desktop::events
