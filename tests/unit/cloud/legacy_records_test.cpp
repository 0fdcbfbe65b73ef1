// The records of a version 1 sign-in journal: each record's reading rules, the grant
// set and grant id set rules, and the two operations of the migration with the
// ownership of what they hand out.

#include "cloud/legacy_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record_cases.hpp"
#include "release_log.hpp"

namespace vorn::desktop::cloud {
namespace {

using namespace test;

// A third id beside kUuid and kOtherUuid, so that grant, redemption and commit ids can differ
// within one record.
const std::string kThirdUuid = "1f2e3d4c-5b6a-4978-8a9b-0c1d2e3f4a5b";
const std::string kSet = std::string(kInvalidGrantSet);

// The shell grant and the daemon grant of one sign-in.
Members shell_grant() { return grant_members(); }
// Differs from the shell grant in four members, grant_id, audience, access and refresh, and shares
// the rest, as a valid pair requires. The refresh swaps the first character of kSecret43 for Z,
// which changes the token but keeps its length.
Members daemon_grant() {
  return with(with(with(with(grant_members(), "grant_id", q(kThirdUuid)), "audience", q("vorn-daemon")), "access",
                   q("daemon-access")),
              "refresh", q("Z" + kSecret43.substr(1)));
}

// A length above 1 means that an entry already follows the opening bracket and a comma is due. An
// empty list gives "[]".
std::string grants(const std::vector<Members>& list) {
  std::string out = "[";
  for (const Members& g : list) out += (out.size() > 1 ? "," : "") + object(g);
  return out + "]";
}

// `grant_list` is raw JSON text, not a list of grants, so a case can also pass "null" or another
// wrong type. The default is the valid pair, shell first.
Members redeem_members(const std::string& grant_list = grants({shell_grant(), daemon_grant()})) {
  return {{"protocol", q("vorn-native-auth/v1")},       {"transaction_id", q(kUuid)},
          {"redemption_id", q(kOtherUuid)},             {"status", q("staged")},
          {"install_expires_at", q("2024-02-29T12:00:00.000Z")}, {"grants", grant_list}};
}

Members create_members() { return {{"transaction_id", q(kUuid)}, {"transaction_code", q(kSecret43)}}; }

// `ids` is raw JSON as well: a case can hand in "[]", or a quoted text where an array belongs.
Members commit_members(const std::string& ids = "[" + q(kUuid) + "," + q(kThirdUuid) + "]") {
  return {{"transaction_id", q(kUuid)}, {"install_id", q(kOtherUuid)}, {"device_id", q("ABCDEFGHIJKLMNOPQRSTUVWXY2")},
          {"transaction_code", q(kSecret43)}, {"redemption_id", q(kOtherUuid)}, {"commit_id", q(kThirdUuid)},
          {"grant_ids", ids}};
}

// Carries the same transaction_id, commit_id and grant ids as the default commit request, so the
// two together form a matching pair.
Members receipt_members() {
  return {{"transaction_id", q(kUuid)}, {"commit_id", q(kThirdUuid)}, {"status", q("committed")},
          {"committed_at", q("2024-02-29T12:00:01.000Z")}, {"grant_ids", "[" + q(kUuid) + "," + q(kThirdUuid) + "]"}};
}

// `members` with `key` written twice, the second time with `value`.
std::string twice(const Members& members, const std::string& key, const std::string& value) {
  // with() replaces a member's value and so cannot make a duplicate; this works on the finished
  // text instead. The insertion goes just before the closing brace: {"a":1} has 7 characters, and
  // inserting at 6 gives {"a":1,"a":2}. `members` must not be empty, or the object would start
  // with a comma.
  std::string text = object(members);
  text.insert(text.size() - 1, "," + q(key) + ":" + value);
  return text;
}

TEST(LegacyRecords, redeem_reply_takes_only_the_two_grant_set_shapes) {
  const auto redeem = [](const std::vector<Members>& list) { return object(redeem_members(grants(list))); };
  const Members shell = shell_grant();
  const Members daemon = daemon_grant();
  // The changed email and workspace name below are valid in themselves, so a refusal comes from
  // comparing the two grants and not from a value rule.
  const Members upper_email = with(account(), "email", q("Ann@Example.com"));
  const Members other_name = with(workspace(), "name", q("Team Red"));
  // An empty last text means the record is accepted. Two shapes pass: a lone daemon grant, or
  // shell followed by daemon. In the pair, account, workspace, install_id and device_id must match
  // exactly, grant_id, access and refresh must differ, and the expiry times are free. A grant that
  // breaks a value rule gives kInvalid, not kSet. With status and grants both gone, the error
  // names status, the earlier of the two in declared order.
  expect_cases(NativeRedeemReply::deserialize, {
      {"a lone daemon grant", redeem({with(shell, "audience", q("vorn-daemon"))}), ""},
      {"a lone shell grant", redeem({shell}), kSet},
      {"daemon before shell", redeem({daemon, shell}), kSet},
      {"shell then daemon, expiry times differing",
       redeem({shell, with(with(daemon, "access_expires_at", q("2030-01-01T00:00:00.000Z")), "refresh_expires_at",
                           q("2023-01-01T00:00:00.000Z"))}),
       ""},
      {"a shared refresh", redeem({shell, with(daemon, "refresh", q(kSecret43))}), kSet},
      {"a shared access", redeem({shell, with(daemon, "access", q("access-token.payload.signature"))}), kSet},
      {"a shared grant_id", redeem({shell, with(daemon, "grant_id", q(kUuid))}), kSet},
      {"emails differing in letter case", redeem({shell, with(daemon, "account", object(upper_email))}), kSet},
      {"workspace names differing", redeem({shell, with(daemon, "workspace", object(other_name))}), kSet},
      {"install_ids differing", redeem({shell, with(daemon, "install_id", q(kThirdUuid))}), kSet},
      {"device_ids differing", redeem({shell, with(daemon, "device_id", q("ABCDEFGHIJKLMNOPQRSTUVWXY3"))}), kSet},
      {"two shell grants", redeem({shell, with(daemon, "audience", q("vorn-shell"))}), kSet},
      {"no grants", redeem({}), kSet},
      {"three grants", redeem({shell, daemon, with(daemon, "grant_id", q(kOtherUuid))}), kSet},
      {"a grant failing its value rule", redeem({shell, with(daemon, "device_id", q("abcdefghijklmnopqrstuvwxy2"))}),
       std::string(kInvalid)},
      {"grants null", object(redeem_members("null")), "invalid type: null, expected a sequence"},
      {"protocol v2", object(with(redeem_members(), "protocol", q("vorn-native-auth/v2"))),
       "unknown variant `vorn-native-auth/v2`, expected `vorn-native-auth/v1`"},
      {"status in upper case", object(with(redeem_members(), "status", q("STAGED"))),
       "unknown variant `STAGED`, expected `staged`"},
      {"an extra key", object(with(redeem_members(), "note", q("x"))),
       "unknown field `note`, expected one of `protocol`, `transaction_id`, `redemption_id`, `status`, "
       "`install_expires_at`, `grants`"},
      {"install_expires_at without milliseconds", object(with(redeem_members(), "install_expires_at",
                                                              q("2024-02-29T12:00:00Z"))),
       std::string(kInvalid)},
      {"the first missing key", object(without(without(redeem_members(), "grants"), "status")),
       "missing field `status`"},
      {"protocol repeated with an equal value", twice(redeem_members(), "protocol", q("vorn-native-auth/v1")),
       "duplicate field `protocol`"},
      {"a text", q("staged"), "invalid type: string \"staged\", expected struct NativeRedeemReply"},
  });
  const auto reply = read_whole(object(redeem_members()), NativeRedeemReply::deserialize);
  // Two layers are checked before the record is used: the outer one fails on a read error, the
  // inner one is empty when the text was JSON null.
  ASSERT_TRUE(reply && *reply);
  ASSERT_EQ((*reply)->grants.size(), 2u);
  // Index 1 is the daemon grant, so the order of the array is kept.
  EXPECT_EQ((*reply)->grants[1].access.view(), "daemon-access");
  EXPECT_EQ((*reply)->redemption_id.view(), kOtherUuid);
}

TEST(LegacyRecords, commit_request_and_receipt_check_their_values_and_grant_id_sets) {
  // Quotes the ids and joins them in the order given, so that a case can vary count, order and
  // equality without spelling out JSON.
  const auto ids = [](const std::vector<std::string>& list) {
    std::string out = "[";
    for (const std::string& id : list) out += (out.size() > 1 ? "," : "") + q(id);
    return out + "]";
  };
  const auto commit = [](const Members& m) { return object(m); };
  // Cut to 43 characters, the right length for a transaction_code, so the refusal is down to the
  // characters + and / and not to the length.
  std::string plus_slash = kKey44.substr(0, 43);
  // The set rule allows one id, or two different ids in either order; none, three, or the same id
  // twice give kSet. An upper-case id fails as a value and gives kInvalid. Unknown keys are
  // refused here even when their value is null, and a repeated key is refused even when both
  // values agree.
  expect_cases(NativeCommitRequest::deserialize, {
      {"grant_ids []", commit(commit_members("[]")), kSet},
      {"three grant ids", commit(commit_members(ids({kUuid, kOtherUuid, kThirdUuid}))), kSet},
      {"one grant id", commit(commit_members(ids({kUuid}))), ""},
      {"two different ids", commit(commit_members(ids({kUuid, kThirdUuid}))), ""},
      {"the same two, the other way round", commit(commit_members(ids({kThirdUuid, kUuid}))), ""},
      {"two equal ids", commit(commit_members(ids({kUuid, kUuid}))), kSet},
      {"an upper-case id", commit(commit_members(ids({"0F8E2C4A-1B3D-4E5F-A6B7-C8D9E0F1A2B3"}))),
       std::string(kInvalid)},
      {"grant_ids a text", commit(commit_members(q(kUuid))), "invalid type: string"},
      {"transaction_code of 44", commit(with(commit_members(), "transaction_code", q(kSecret43 + "="))),
       std::string(kInvalid)},
      {"transaction_code with + and /", commit(with(commit_members(), "transaction_code", q(plus_slash))),
       std::string(kInvalid)},
      {"a lower-case device_id", commit(with(commit_members(), "device_id", q("abcdefghijklmnopqrstuvwxy2"))),
       std::string(kInvalid)},
      {"an extra key", commit(with(commit_members(), "extra", "null")), "unknown field `extra`"},
      {"commit_id repeated with an equal value", twice(commit_members(), "commit_id", q(kThirdUuid)),
       "duplicate field `commit_id`"},
      {"grant_ids missing", commit(without(commit_members(), "grant_ids")), "missing field `grant_ids`"},
  });
  // The receipt follows the same id set rule and is just as strict about keys: status_code is not
  // taken for status. The date in month 13 has the right form, so its refusal shows that the
  // month's range is checked too.
  expect_cases(NativeCommitReply::deserialize, {
      {"a receipt", object(receipt_members()), ""},
      {"status cancelled", object(with(receipt_members(), "status", q("cancelled"))),
       "unknown variant `cancelled`, expected `committed`"},
      {"two equal ids", object(with(receipt_members(), "grant_ids", ids({kThirdUuid, kThirdUuid}))), kSet},
      {"committed_at not a date", object(with(receipt_members(), "committed_at", q("2024-13-01T00:00:00.000Z"))),
       std::string(kInvalid)},
      {"an extra key", object(with(receipt_members(), "status_code", "200")), "unknown field `status_code`"},
      {"an array", "[]", "invalid type: sequence, expected struct NativeCommitReply"},
  });
  // The order of the ids is kept.
  const auto reversed = read_whole(commit(commit_members(ids({kThirdUuid, kUuid}))), NativeCommitRequest::deserialize);
  ASSERT_TRUE(reversed && *reversed);
  ASSERT_EQ((*reversed)->grant_ids.size(), 2u);
  EXPECT_EQ((*reversed)->grant_ids[0].view(), kThirdUuid);
  EXPECT_EQ((*reversed)->grant_ids[1].view(), kUuid);
}

TEST(LegacyRecords, create_reply_and_pair_skip_unknown_keys_and_read_null_as_none) {
  // Unlike the redeem, commit and receipt readers, this one lets unknown keys pass, even the same
  // one twice. The known keys keep the strict rules: a repeat with an equal value is still a
  // duplicate, and the transaction_code must have 43 characters without + or /.
  expect_cases(LegacyCreateReply::deserialize, {
      {"an extra key", object(with(create_members(), "expires_in", R"({"s":[600]})")), ""},
      {"an unknown key twice", twice(with(create_members(), "x", "1"), "x", "2"), ""},
      {"transaction_code of 44", object(with(create_members(), "transaction_code", q(kSecret43 + "="))),
       std::string(kInvalid)},
      {"transaction_code with + and /", object(with(create_members(), "transaction_code", q(kKey44.substr(0, 43)))),
       std::string(kInvalid)},
      {"transaction_id repeated with an equal value", twice(create_members(), "transaction_id", q(kUuid)),
       "duplicate field `transaction_id`"},
      {"transaction_code missing", object(without(create_members(), "transaction_code")),
       "missing field `transaction_code`"},
      {"a number", "7", "invalid type: integer `7`, expected struct LegacyCreateReply"},
  });
  // Both halves are complete records nested as objects, so the pair reader has to hand over to the
  // commit and receipt readers in the middle of its text.
  const std::string both = object({{"commit", object(commit_members())}, {"receipt", object(receipt_members())}});
  // Commit given twice is a duplicate although both values are null, so the reader tracks whether
  // the key was seen, not whether a record is held. The pair lets unknown keys pass, but the
  // records inside keep their own rules: a cancelled receipt fails the whole pair with the
  // receipt's message.
  expect_cases(read_legacy_pair, {
      {"an extra key", object({{"commit", "null"}, {"state", q("x")}}), ""},
      {"an unknown key twice", twice({{"note", "1"}}, "note", "[2]"), ""},
      {"commit twice", twice({{"commit", "null"}}, "commit", "null"), "duplicate field `commit`"},
      {"a cancelled receipt", object({{"receipt", object(with(receipt_members(), "status", q("cancelled")))}}),
       "unknown variant `cancelled`"},
      {"a text", q("pair"), "invalid type: string \"pair\", expected struct LegacyPair"},
  });
  // A missing member and a null member read alike. In both texts the pair itself exists and has
  // two empty halves, unlike the text "null" further down, which gives no pair at all.
  for (const std::string& text : {std::string("{}"), std::string(R"({"commit":null,"receipt":null})")}) {
    const auto pair = read_whole(text, read_legacy_pair);
    ASSERT_TRUE(pair && *pair) << text;
    EXPECT_FALSE((*pair)->commit || (*pair)->receipt) << text;
  }
  const auto pair = read_whole(both, read_legacy_pair);
  // Each layer is tested from the outside in, because the checks below dereference the halves
  // directly.
  ASSERT_TRUE(pair && *pair && (*pair)->commit && (*pair)->receipt);
  EXPECT_EQ((*pair)->commit->transaction_code.view(), kSecret43);
  EXPECT_EQ((*pair)->receipt->committed_at.view(), "2024-02-29T12:00:01.000Z");

  // Null is no record for each reader.
  const auto no_create = read_whole(" null ", LegacyCreateReply::deserialize);
  const auto no_redeem = read_whole("null", NativeRedeemReply::deserialize);
  const auto no_commit = read_whole("null", NativeCommitRequest::deserialize);
  const auto no_receipt = read_whole("null", NativeCommitReply::deserialize);
  const auto no_pair = read_whole("null", read_legacy_pair);
  // The reads must succeed; the absence shows one layer further in, as an empty optional. A caller
  // can thus tell "no record stored" from "record unreadable". The padded " null " shows that
  // white space around the value is accepted.
  ASSERT_TRUE(no_create && no_redeem && no_commit && no_receipt && no_pair);
  EXPECT_FALSE(*no_create || *no_redeem || *no_commit || *no_receipt || *no_pair);
}

TEST(LegacyRecords, enumerations_take_their_one_exact_text) {
  // The match is on the whole text: one capital letter or one space at the end is enough to refuse
  // it. A text that is right for one reader is wrong for another, as "committed" is for the staged
  // status. Null, which the record readers take as no record, is a type error here.
  const struct {
    std::string text;
    int reader;  // 0 protocol, 1 staged, 2 committed
    std::string error;
  } cases[] = {
      {q("vorn-native-auth/v1"), 0, ""},
      {q("Vorn-native-auth/v1"), 0, "unknown variant `Vorn-native-auth/v1`, expected `vorn-native-auth/v1`"},
      {q("staged"), 1, ""},
      {q("committed"), 1, "unknown variant `committed`, expected `staged`"},
      {q("committed"), 2, ""},
      {q("committed "), 2, "unknown variant `committed `, expected `committed`"},
      {"null", 2, "invalid type: null, expected an enumeration text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    json::PullReader r(c.text);
    // The three readers are reduced to has_value() because the values themselves say nothing more:
    // each reader accepts a single text.
    const bool ok = c.reader == 0   ? read_legacy_protocol_tag(r).has_value()
                    : c.reader == 1 ? read_staged_status(r).has_value()
                                    : read_committed_status(r).has_value();
    EXPECT_EQ(ok, c.error.empty());
    if (!ok) {
      // The error is left in the PullReader and read from there. Only its start is compared, so
      // text after it, such as a position, does not matter.
      EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
    }
  }
}

TEST(LegacyRecords, a_failed_grant_set_wipes_every_grant_read) {
  // Has to stand before the read, since the grants are released inside read_whole, before it
  // returns.
  const ReleasedTexts released;
  // Daemon before shell breaks the rule on the set, not a rule on a single grant, so both grants
  // have been read in full by the time the record is refused and four tokens are waiting to be
  // released.
  const auto reply =
      read_whole(object(redeem_members(grants({daemon_grant(), shell_grant()}))), NativeRedeemReply::deserialize);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, kSet);
  // The daemon's access and refresh, then the shell's access and refresh. If the set check gave
  // back one grant unwiped, the trace would show which token was left.
  for (const std::string& token : {std::string("daemon-access"), "Z" + kSecret43.substr(1),
                                   std::string("access-token.payload.signature"), kSecret43}) {
    EXPECT_TRUE(ReleasedTexts::wiped(token)) << token;
  }
}

TEST(LegacyRecords, grant_id_pair_compares_position_by_position) {
  const SecretText a(kUuid);
  const SecretText b(kThirdUuid);
  // One character longer than kUuid, so a comparison that stopped at the shorter length would take
  // the two for equal.
  const SecretText longer(kUuid + "0");
  // The list must hold exactly two entries and match in position. Swapped ids fail although the
  // same set is present, and the single entry fails although both arguments equal it. The prefix
  // case drops the last of 36 characters, so the lengths differ while the shared part agrees.
  const struct {
    std::string name;
    std::vector<SecretText> list;
    const SecretText* first;
    const SecretText* second;
    bool equal;
  } cases[] = {
      {"the same ids in order", {a, b}, &a, &b, true},
      {"the other order", {a, b}, &b, &a, false},
      {"a longer second", {a, b}, &a, &longer, false},
      {"a prefix in the list", {a, SecretText(kThirdUuid.substr(0, 35))}, &a, &b, false},
      {"one entry", {a}, &a, &a, false},
  };
  for (const auto& c : cases) EXPECT_EQ(grant_id_pair_equal(c.list, *c.first, *c.second), c.equal) << c.name;
}

TEST(LegacyRecords, adopted_parts_outlive_the_journal_and_are_wiped_when_released) {
  // Declared outside the block so that it outlives `create` and `redeem`, which end at the inner
  // brace. Parts that merely referred to the journal's storage would be dangling in the checks
  // after it.
  std::optional<AdoptedPairParts> parts;
  {
    auto create = read_whole(object(create_members()), LegacyCreateReply::deserialize);
    auto redeem = read_whole(object(redeem_members()), NativeRedeemReply::deserialize);
    ASSERT_TRUE(create && *create && redeem && *redeem);
    // Index 0 is the shell grant. Both arguments are passed as lvalues from records that stay in
    // place, so the parts need storage of their own. The double star on `create` goes through the
    // read result and then the optional.
    parts.emplace(adopted_pair_parts((*redeem)->grants[0], **create));
  }
  // Read afresh from the same text, because the grant that was adopted went away with the journal.
  const auto grant = read_whole(object(shell_grant()), NativeGrant::deserialize);
  ASSERT_TRUE(grant);
  EXPECT_EQ(parts->grant, *grant);
  EXPECT_EQ(parts->transaction_id.view(), kUuid);
  EXPECT_EQ(parts->transaction_code.view(), kSecret43);

  // The addresses have to be collected while the parts are alive. After the reset they serve as
  // keys into the log and must not be read through.
  const std::vector<const unsigned char*> storage = {parts->grant.refresh.bytes().data(),
                                                     parts->grant.access.bytes().data(),
                                                     parts->transaction_id.bytes().data(),
                                                     parts->transaction_code.bytes().data()};
  // Opened after the journal's records are gone and right before the reset, so what it sees for
  // these addresses is the parts' own release.
  const ReleaseLog log;
  parts.reset();
  for (const unsigned char* data : storage) EXPECT_TRUE(ReleaseLog::wiped(data));
}

}  // namespace
}  // namespace vorn::desktop::cloud
