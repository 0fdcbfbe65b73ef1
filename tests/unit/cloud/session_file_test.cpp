// The session record's text form: the exact compact text of a minimal record, the
// round trip of full ones, the reading rules of the record and of its native part,
// and the wiping of every token read before a failure.

#include "cloud/session_file.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "record_cases.hpp"
#include "release_log.hpp"

namespace vorn::desktop::cloud {
namespace {

using namespace test;

// Turns session records from JSON text into SessionFile and back, and checks text, values, error
// messages and the wiping of secrets. The helpers build a record from the inside out: rotation and
// revocation texts go into the native part, and that goes into the full record beside the
// hand-over. Members are listed in the order the serializer writes them, so a round trip can be
// compared character by character. The refresh and access tokens in the full record all differ,
// which lets the last test look for each one among the released buffers.
const std::string kDeviceId = "ABCDEFGHIJKLMNOPQRSTUVWXY2";

// A 32-byte secret of its own: the first character of kSecret43 replaced.
std::string secret43(char first) { return first + kSecret43.substr(1); }

// Grant id, audience, installation and device are those of grant_members, so the request fits the
// grant it is stored beside. The refresh token is the caller's, to keep it apart from the grant's
// own.
NativeRefreshRequest refresh_request(const std::string& refresh) {
  return {SecretText(kUuid),    NativeAudience::Shell, SecretText(kOtherUuid), SecretText(kDeviceId),
          SecretText(refresh), SecretText(kOtherUuid)};
}

// Produced by the real serializer, not typed out, so the text holds whatever begin() derives from
// the request. The start time is checked again as started_at_s in the round-trip test.
std::string rotation_text(const std::string& refresh) {
  return written(NativeRotation::begin(refresh_request(refresh), 1'700'000'000));
}

std::string revocation_text(const std::string& refresh) {
  const NativeRevocation revocation = NativeRevocation::begin({SecretText(kUuid), NativeAudience::Shell,
                                                               SecretText(kOtherUuid), SecretText(kDeviceId),
                                                               SecretText(refresh), SecretText(kUuid)});
  return written(revocation);
}

// A native part with all its keys set. The grant, the rotation and the revocation get refresh
// tokens starting with a, b and c, so a mix-up between them or a token left behind can be told by
// its first letter.
Members native_members() {
  Members pair;
  for (const char* key :
       {"transaction_id", "redemption_id", "install_id", "commit_id", "shell_grant_id", "daemon_grant_id"}) {
    // The ids alternate by how many are already in the list: transaction_id is added at size 0 and
    // gets kOtherUuid, redemption_id at size 1 gets kUuid. Neighbours therefore differ, and
    // install_id, added at size 2, gets kOtherUuid like the fence above it.
    pair.emplace_back(key, q(pair.size() % 2 ? kUuid : kOtherUuid));
  }
  return {{"fence", object({{"install_id", q(kOtherUuid)}, {"authority_epoch", q(kUuid)}})},
          {"pair", object(pair)},
          {"target", object(device_members())},
          {"original_workspace", q(kOtherUuid)},
          {"grant", object(with(with(grant_members(), "access", q("native-access")), "refresh", q(secret43('a'))))},
          {"publication_pending", "true"},
          {"rotation", rotation_text(secret43('b'))},
          {"revocation", revocation_text(secret43('c'))}};
}

// The hand-over's grant is for the daemon audience and has its own access text and a refresh token
// starting with d.
Members handover_members() {
  const Members grant = with(with(grant_members(), "audience", q("vorn-daemon")), "access", q("handover-access"));
  return {{"op_id", q(kUuid)}, {"grant", object(with(grant, "refresh", q(secret43('d'))))}};
}

// Every key, in the written order.
Members full_members(const Members& native = native_members()) {
  // The order matters, because the round-trip test compares this text with the serializer's
  // output. The negative access_exp shows that the value is signed, and the quotes in the
  // workspace name test escaping both ways.
  return {{"v", "2"},
          {"native", object(native)},
          {"email", q("ann@example.com")},
          {"refresh", q("session-refresh")},
          {"access", q("session-access")},
          {"access_exp", "-1700000000"},
          {"workspace", R"({"id":"w1","name":"Team \"Blue\""})"},
          {"signed_in_at", q("2024-02-29T12:00:00.000Z")},
          {"daemon_refresh", q("daemon-refresh")},
          {"suspended_at", q("2024-03-01T00:00:00.000Z")},
          {"workspace_rebind_pending", "true"},
          {"workspace_switch_pending", "true"},
          {"principal_user_id", q(kUuid)},
          {"principal_pending", "true"},
          {"handover", object(handover_members())}};
}

// Just the three keys a record cannot do without; taking out any one gives a "missing field"
// error.
const Members& minimal_members() {
  static const Members m = {{"v", "1"}, {"refresh", q("r")}, {"signed_in_at", q("t")}};
  return m;
}

std::string session_text(const SessionFile& session) { return std::string(session.serialize().view()); }

// Reads the three-key record, checks that all the rest is empty or false, and then compares the
// written form with a literal text.
TEST(SessionFile, a_minimal_record_is_written_with_every_optional_value_null_and_reads_back_equal) {
  const auto session = SessionFile::deserialize(object(minimal_members()));
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_EQ(session->v, 1);
  EXPECT_EQ(session->refresh.view(), "r");
  EXPECT_FALSE(session->native || session->access || session->access_exp || session->workspace ||
               session->daemon_refresh || session->handover || session->email);
  EXPECT_FALSE(session->workspace_rebind_pending || session->workspace_switch_pending || session->principal_pending);
  const std::string text = session_text(*session);
  // The two ways to be absent differ: email, access and the like are written as null and the flags
  // as false, while native and handover are left out altogether. Changing either would change the
  // stored text.
  EXPECT_EQ(text,
            R"({"v":1,"email":null,"refresh":"r","access":null,"access_exp":null,"workspace":null,)"
            R"("signed_in_at":"t","daemon_refresh":null,"suspended_at":null,"workspace_rebind_pending":false,)"
            R"("workspace_switch_pending":false,"principal_user_id":null,"principal_pending":false})");
  EXPECT_EQ(SessionFile::deserialize(text), *session);
  // Nulls written out read as the same record.
  const auto again = SessionFile::deserialize(text);
  ASSERT_TRUE(again);
  EXPECT_EQ(session_text(*again), text);
}

TEST(SessionFile, full_records_are_written_in_their_key_order_and_read_back_equal) {
  // Besides the full record, these cases fix how gaps are written. A missing rotation or
  // revocation stays in the native part as null, but a hand-over without a grant is written with
  // its op_id alone.
  const struct {
    std::string name;
    Members members;
  } cases[] = {
      {"native part with a rotation and a revocation, and a hand-over", full_members()},
      {"native part with neither", full_members(with(with(native_members(), "rotation", "null"), "revocation", "null"))},
      {"hand-over without a grant", with(full_members(), "handover", object({{"op_id", q(kUuid)}}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = object(c.members);
    const auto session = SessionFile::deserialize(text);
    ASSERT_TRUE(session) << session.error().text();
    ASSERT_TRUE(session->native && session->handover);
    // Holds because the members are compact and already in written order; a helper that listed
    // them otherwise would fail here though the record was read correctly.
    EXPECT_EQ(session_text(*session), text);
    EXPECT_EQ(SessionFile::deserialize(session_text(*session)), *session);
  }
  // The round trip alone would miss a value kept in the wrong field both ways, so a few nested
  // values are checked by name.
  const auto session = SessionFile::deserialize(object(full_members()));
  ASSERT_TRUE(session);
  EXPECT_EQ(session->access_exp, -1700000000);
  EXPECT_EQ(session->native->rotation->started_at_s, 1'700'000'000u);
  EXPECT_EQ(session->native->revocation->request.refresh.view(), secret43('c'));
  EXPECT_EQ(session->handover->grant->access.view(), "handover-access");
  EXPECT_EQ(session->workspace->name, "Team \"Blue\"");

  // A native part's own text form is the value of "native".
  SecretBytes native;
  session->native->serialize(native);
  EXPECT_EQ(native.view(), object(native_members()));
}

// Each case changes a valid record and gives the start of the expected message, or an empty text
// if the record must be accepted. The top level skips unknown keys, the native part refuses them,
// and that difference is tested with the same key name.
TEST(SessionFile, reader_applies_the_record_and_native_part_rules) {
  const Members full = full_members();
  // Puts the altered native part into an otherwise full record, so an error can come from that
  // part alone.
  const auto with_native = [](const Members& native) { return object(with(full_members(), "native", object(native))); };
  std::string repeated = object(minimal_members());
  // The repeat is inserted into the text just before the closing brace, since the table needs the
  // key twice in one object. Both values are "r", so what is refused is the repetition and not a
  // conflict.
  repeated.insert(repeated.size() - 1, R"(,"refresh":"r")");
  const std::string native_keys =
      "`fence`, `pair`, `target`, `original_workspace`, `grant`, `publication_pending`, `rotation`, `revocation`";
  // The id contains letters, so upper case really changes it; the reader takes the lower-case form
  // only. The cast to unsigned char is needed because toupper is undefined for negative char
  // values.
  std::string upper(kOtherUuid);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The version must fit an unsigned byte: 0 and 255 pass, 256 and -1 do not, and 1.0 is refused
  // for its type though its value is whole. When two keys are missing, the message names the one
  // that comes first in the record's order: `v` before `refresh`, `fence` before `grant`. A
  // missing rotation or revocation is no error.
  expect_parsed_cases(SessionFile::deserialize, {
      {"v of 255", object(with(minimal_members(), "v", "255")), ""},
      {"v of 0", object(with(minimal_members(), "v", "0")), ""},
      {"v of 256", object(with(minimal_members(), "v", "256")), "invalid value: integer `256`, expected u8"},
      {"v of -1", object(with(minimal_members(), "v", "-1")), "invalid value: integer `-1`, expected u8"},
      {"v of 1.0", object(with(minimal_members(), "v", "1.0")), "invalid type: floating point `1.0`, expected u8"},
      {"refresh missing", object(without(minimal_members(), "refresh")), "missing field `refresh`"},
      {"v and refresh missing", object(without(without(minimal_members(), "refresh"), "v")), "missing field `v`"},
      {"signed_in_at missing", object(without(full, "signed_in_at")), "missing field `signed_in_at`"},
      {"refresh null", object(with(minimal_members(), "refresh", "null")), "invalid type: null, expected a string"},
      {"extra top-level key skipped", object(with(full, "extra", R"({"deep":[1,{"x":null}]})")), ""},
      {"extra key inside native refused", with_native(with(native_members(), "extra", "1")),
       "unknown field `extra`, expected one of " + native_keys},
      {"native null", object(with(full, "native", "null")), ""},
      {"handover null", object(with(full, "handover", "null")), ""},
      {"upper-case original_workspace", with_native(with(native_members(), "original_workspace", q(upper))),
       std::string(kInvalid)},
      {"repeated top-level key", repeated, "duplicate field `refresh`"},
      {"publication_pending missing", with_native(without(native_members(), "publication_pending")),
       "missing field `publication_pending`"},
      {"fence and grant missing", with_native(without(without(native_members(), "grant"), "fence")),
       "missing field `fence`"},
      {"rotation and revocation missing", with_native(without(without(native_members(), "rotation"), "revocation")),
       ""},
      {"native grant's refresh padded",
       with_native(with(native_members(), "grant", object(with(grant_members(), "refresh", q(kSecret43 + "="))))),
       std::string(kInvalid)},
      {"access_exp as text", object(with(minimal_members(), "access_exp", q("1"))),
       "invalid type: string \"1\", expected i64"},
      {"flag as null", object(with(minimal_members(), "principal_pending", "null")),
       "invalid type: null, expected a boolean"},
      {"text after the object", object(minimal_members()) + " {}", "trailing characters"},
      {"array form", "[1,\"r\",\"t\"]", "invalid type: sequence, expected struct SessionFile"},
  });
  // The table shows that null is accepted for both parts; this shows that it leaves them empty.
  const auto nulls = SessionFile::deserialize(object(with(with(full, "native", "null"), "handover", "null")));
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->native || nulls->handover);
}

// Makes the read fail as late as possible and then checks that the buffers released on the way out
// had been cleared.
TEST(SessionFile, a_read_failing_late_leaves_none_of_the_tokens_read_unwiped) {
  // The hand-over's grant fails on its last key, after every other token was read.
  Members handover = handover_members();
  const std::string grant = handover[1].second;
  // The grant's last value is its refresh_expires_at, so the text is cut where that date starts
  // and closed again with a date that does not exist. February 2024 has 29 days, so the 30th fails
  // as a value while the JSON itself stays well formed.
  handover[1].second = grant.substr(0, grant.rfind("2024-03-29")) + "2024-02-30T00:00:00.000Z\"}";
  const std::string text = object(with(full_members(), "handover", object(handover)));
  // Built before the two logs below, so that the buffer released while preparing this text is not
  // taken for one released by the read.
  const std::string rotation_body = written(refresh_request(secret43('b')));
  const ReleasedTexts texts;
  const ReleaseLog log;
  const auto session = SessionFile::deserialize(text);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message, kInvalid);
  // Nine tokens from the session, the native part with its rotation and revocation, and the
  // hand-over. Since no two are equal, finding one wiped cannot hide another that was missed.
  for (const std::string& token : {std::string("session-refresh"), std::string("session-access"),
                                   std::string("daemon-refresh"), std::string("native-access"), secret43('a'),
                                   secret43('b'), secret43('c'), std::string("handover-access"), secret43('d')}) {
    EXPECT_TRUE(ReleasedTexts::wiped(token)) << token;
  }
  // The kept body of the rotation, which holds its refresh token, went too.
  EXPECT_TRUE(ReleasedTexts::wiped(rotation_body));
  // The log is shared, so its mutex is held for as long as the entries are walked. This last pass
  // also covers released buffers that hold none of the texts named above.
  const std::scoped_lock lock(released_mutex());
  for (const Released& r : test::released()) EXPECT_TRUE(r.zeros);
}

}  // namespace
}  // namespace vorn::desktop::cloud
