/*
 * Feeds JSON text to the deserializers of the cloud records and compares the outcome with a parsed
 * value or an expected message, then writes parsed records back and compares the bytes. The
 * member-list helpers build a valid record, `with` and `without` alter it, and `object` turns it
 * into text, so a case differs from a valid record just where its label says. In the case tables
 * an empty message marks text that must read. The last test depends on a release log that exists
 * before the parse, because it judges what happened to buffers that are already gone.
 */
#include "cloud/native_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "json/pull_reader.hpp"
#include "record_cases.hpp"
#include "release_log.hpp"

namespace vorn::desktop::cloud {
namespace {

using namespace test;

// Twelve characters, so the 254-character email below is 242 letters plus this suffix, and the
// refused one has 243 letters.
const std::string kDomain = "@example.com";

// std::string's count constructor repeats a single char, which cannot build a run of a multi-byte
// character. A count of zero gives an empty string.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(NativeRecords, grant_reader_applies_each_rule_and_refuses_structural_faults) {
  const Members g = grant_members();
  // One character in two UTF-8 bytes. The 8192-fold text is 16384 bytes and must still read, so
  // the limit on access counts characters, not bytes.
  const std::string two_byte = "\xC3\xA9";
  // q adds quotes without escaping, so an escape such as \\t in these literals reaches the reader
  // as a JSON escape and is decoded there. The rules therefore apply to the decoded text.
  auto email = [&](std::string text) { return object(grant_members(with(account(), "email", q(text)))); };
  auto name = [&](std::string text) { return object(grant_members(account(), with(workspace(), "name", q(text)))); };
  std::string high_bits = test::kKey44;
  // Index 42 is the last character before the padding. 43 base64 characters hold 258 bits for a
  // 256-bit key, so the low two bits of that character must be zero; 'd' has the value 29, binary
  // 011101, which leaves one set.
  high_bits[42] = 'd';
  std::string repeated = object(g);
  // Spliced in before the closing brace, because `with` replaces an existing key and so cannot
  // produce a repeated one. The value is irrelevant: repetition alone is refused.
  repeated.insert(repeated.size() - 1, ",\"grant_id\":" + q(kUuid));
  std::string as_array = "[" + q(kUuid) + "]";
  // sign_pub takes padded base64 with + and /, while refresh takes the unpadded form with - and _,
  // so swapping the two alphabets fails both ways. The reader checks form, not meaning: expiries
  // in the wrong order and an install_id of another installation still read, and comparing a grant
  // with this device is left to grant_matches_device. With two keys missing, the message names
  // device_id.
  expect_cases(NativeGrant::deserialize, {
      {"access of 8192", object(with(g, "access", q(std::string(8192, 'a')))), ""},
      {"access of 8193", object(with(g, "access", q(std::string(8193, 'a')))), std::string(kInvalid)},
      {"access of 8192 two-byte", object(with(g, "access", q(repeat(two_byte, 8192)))), ""},
      {"empty access", object(with(g, "access", q(""))), std::string(kInvalid)},
      {"sign_pub with - _", object(with(g, "sign_pub", q(test::kSecret43 + "="))), std::string(kInvalid)},
      {"sign_pub without =", object(with(g, "sign_pub", q(test::kKey44.substr(0, 43)))), std::string(kInvalid)},
      {"sign_pub unused bits", object(with(g, "sign_pub", q(high_bits))), std::string(kInvalid)},
      {"sign_pub of 45", object(with(g, "sign_pub", q(test::kKey44 + "A"))), std::string(kInvalid)},
      {"refresh padded", object(with(g, "refresh", q(test::kSecret43 + "="))), std::string(kInvalid)},
      {"refresh with + /", object(with(g, "refresh", q(test::kKey44.substr(0, 43)))), std::string(kInvalid)},
      {"email of 254", email(std::string(254 - kDomain.size(), 'a') + kDomain), ""},
      {"email of 255", email(std::string(255 - kDomain.size(), 'a') + kDomain), std::string(kInvalid)},
      {"email in upper case", email("ANN@EXAMPLE.COM"), ""},
      {"name of 120", name(std::string(120, 'n')), ""},
      {"name of 121", name(std::string(121, 'n')), std::string(kInvalid)},
      {"name with edge space", name("Team "), std::string(kInvalid)},
      {"name with tab", name("Team\\tBlue"), std::string(kInvalid)},
      {"name with zero-width space", name("Team\\u200bBlue"), std::string(kInvalid)},
      {"extra key", object(with(g, "scope", q("all"))), "unknown field `scope`, expected one of `grant_id`"},
      {"key repeated with the same value", repeated, "duplicate field `grant_id`"},
      {"audience in upper case", object(with(g, "audience", q("VORN-SHELL"))),
       "unknown variant `VORN-SHELL`, expected `vorn-shell` or `vorn-daemon`"},
      {"record as an array", as_array, "invalid type: sequence, expected struct NativeGrant"},
      {"workspace null", object(with(g, "workspace", "null")), "invalid type: null, expected struct NativeWorkspaceRef"},
      {"access as a number", object(with(g, "access", "7")), "invalid type: integer `7`, expected a string"},
      {"first missing key named", object(without(without(g, "refresh"), "device_id")), "missing field `device_id`"},
      {"expiry order reversed", object(with(g, "access_expires_at", q("2030-01-01T00:00:00.000Z"))), ""},
      {"foreign install_id", object(with(g, "install_id", q("11111111-2222-4333-8444-555555555555"))), ""},
      {"daemon audience", object(with(g, "audience", q("vorn-daemon"))), ""},
      {"unterminated", object(g).substr(0, 40), "EOF while parsing"},
  });
}

// A null kx_guard is refused although leaving the key out is accepted, so optional here means
// absent, not null. The line feed is written as a JSON escape, which shows that app_version is
// checked after decoding.
TEST(NativeRecords, target_device_reader_checks_its_version_text_platform_and_guard) {
  const Members d = device_members();
  expect_cases(NativeTargetDevice::deserialize, {
      {"app_version of 64", object(with(d, "app_version", q(std::string(64, 'v')))), ""},
      {"app_version of 65", object(with(d, "app_version", q(std::string(65, 'v')))), std::string(kInvalid)},
      {"empty app_version", object(with(d, "app_version", q(""))), std::string(kInvalid)},
      {"app_version with line feed", object(with(d, "app_version", q("0.3\\n"))), std::string(kInvalid)},
      {"non-ASCII app_version", object(with(d, "app_version", q("0.3\xC3\xA9"))), std::string(kInvalid)},
      {"platform Windows", object(with(d, "platform", q("Windows"))),
       "unknown variant `Windows`, expected `windows` or `linux`"},
      {"kx_guard null", object(with(d, "kx_guard", "null")), "invalid type: null, expected a boolean"},
      {"hw_hash upper case", object(with(d, "hw_hash", q(std::string(64, 'E')))), std::string(kInvalid)},
      {"unknown key", object(with(d, "name", q("x"))),
       "unknown field `name`, expected one of `device_id`, `sign_pub`, `kx_pub`, `hw_hash`, `platform`, "
       "`app_version`, `kx_guard`"},
      {"array form", "[]", "invalid type: sequence, expected struct NativeTargetDevice"},
  });
  // The result is the key's position in the list that the unknown-field message prints: kx_guard
  // is seventh, hence 6. Matching is case-sensitive.
  EXPECT_EQ(match_target_device_field("kx_guard"), 6u);
  EXPECT_EQ(match_target_device_field("device_id"), 0u);
  EXPECT_FALSE(match_target_device_field("Device_id"));
}

TEST(NativeRecords, kx_guard_reads_false_when_absent_and_is_written_only_when_true) {
  const struct {
    std::string value;  // empty: absent
    bool guard;
  } cases[] = {{"", false}, {"false", false}, {"true", true}};
  for (const auto& c : cases) {
    // device_members has no kx_guard of its own, so the empty value tests real absence instead of
    // an empty JSON value.
    const std::string text = object(c.value.empty() ? device_members() : with(device_members(), "kx_guard", c.value));
    const auto device = read_whole(text, NativeTargetDevice::deserialize);
    ASSERT_TRUE(device) << device.error().text();
    EXPECT_EQ(device->kx_guard, c.guard);
    SecretBytes out;
    write_target_device_field(out, "device", *device);
    // An explicit false is dropped on writing, so the first two cases give the same output and a
    // text containing false does not come back byte for byte.
    const std::string expected = object(c.guard ? with(device_members(), "kx_guard", "true") : device_members());
    EXPECT_EQ(out.view(), "\"device\":" + expected);
  }
}

TEST(NativeRecords, every_record_written_reads_back_equal) {
  const std::string grant_text = object(with(grant_members(), "access", q("tok\\\"en\\\\\\u0001\xC3\xA9")));
  const auto grant = read_whole(grant_text, NativeGrant::deserialize);
  ASSERT_TRUE(grant) << grant.error().text();
  EXPECT_EQ(grant->access.view(), "tok\"en\\\x01\xC3\xA9");
  EXPECT_EQ(written(*grant), grant_text);
  EXPECT_EQ(read_whole(written(*grant), NativeGrant::deserialize), *grant);

  const auto fence = read_whole(object({{"install_id", q(kUuid)}, {"authority_epoch", q(kOtherUuid)}}),
                                NativeAuthFence::deserialize);
  ASSERT_TRUE(fence);
  EXPECT_EQ(read_whole(written(*fence), NativeAuthFence::deserialize), *fence);

  Members pair;
  for (const char* key : {"transaction_id", "redemption_id", "install_id", "commit_id", "shell_grant_id",
                          "daemon_grant_id"}) {
    // The ids alternate, starting with kOtherUuid at size 0, so mixing up two neighbouring fields
    // changes the written text.
    pair.emplace_back(key, q(pair.size() % 2 ? kUuid : kOtherUuid));
  }
  const auto pair_key = read_whole(object(pair), ShellPairKey::deserialize);
  ASSERT_TRUE(pair_key) << pair_key.error().text();
  EXPECT_EQ(written(*pair_key), object(pair));
  EXPECT_EQ(read_whole(written(*pair_key), ShellPairKey::deserialize), *pair_key);

  const auto device = read_whole(object(with(device_members(), "kx_guard", "true")), NativeTargetDevice::deserialize);
  ASSERT_TRUE(device);
  SecretBytes device_text;
  write_target_device_field(device_text, "target", *device);
  // The field writer puts the key and a colon before the object; the reader wants the bare object,
  // so that prefix is cut off.
  const std::string device_object(device_text.view().substr(std::string_view("\"target\":").size()));
  EXPECT_EQ(read_whole(device_object, NativeTargetDevice::deserialize), *device);

  const auto handover = read_whole(object({{"op_id", q(kUuid)}, {"grant", grant_text}}), Handover::deserialize);
  // Three layers are checked in turn: the read succeeded, the value was not null, and the grant
  // inside is present.
  ASSERT_TRUE(handover && *handover && (*handover)->grant);
  const auto handover_again = read_whole(written(**handover), Handover::deserialize);
  EXPECT_TRUE(handover_again && *handover_again == *handover);
}

TEST(NativeRecords, absent_handover_grant_and_workspace_name_read_as_none) {
  const std::string op_only = object({{"op_id", q(kUuid)}});
  // A missing grant and a null grant read the same, and the writer leaves the key out for both. A
  // workspace name without a value is treated differently below: it is written as null.
  for (const std::string& text : {op_only, object({{"op_id", q(kUuid)}, {"grant", "null"}})}) {
    const auto handover = read_whole(text, Handover::deserialize);
    ASSERT_TRUE(handover && *handover) << text;
    EXPECT_FALSE((*handover)->grant);
    EXPECT_EQ(written(**handover), op_only);
  }
  // The leading space must be skipped. Null is a successful read that yields no handover, not an
  // error.
  const auto none = read_whole(" null", Handover::deserialize);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  SecretBytes field;
  write_handover_field(field, std::nullopt);
  EXPECT_EQ(field.view(), "\"handover\":null");

  // Unlike the native records, a workspace tolerates unknown keys: the nested color value is
  // skipped whole and is not written back. The third row shows that output order is fixed,
  // whatever order the input had.
  const struct {
    std::string json;
    std::string written;
  } workspaces[] = {
      {R"({"id":"w1","name":"Team","color":{"r":[1,2]}})", R"({"id":"w1","name":"Team"})"},
      {R"({"id":"w1"})", R"({"id":"w1","name":null})"},
      {R"({"name":null,"id":"w1"})", R"({"id":"w1","name":null})"},
  };
  for (const auto& w : workspaces) {
    const auto ref = read_whole(w.json, WorkspaceRef::deserialize);
    ASSERT_TRUE(ref && *ref) << w.json;
    EXPECT_EQ(written(**ref), w.written);
    const auto again = read_whole(written(**ref), WorkspaceRef::deserialize);
    EXPECT_TRUE(again && *again == *ref) << w.json;
  }
  // Tolerance for unknown keys does not extend to known ones: a repeated id is refused even when
  // both values agree.
  expect_cases(WorkspaceRef::deserialize, {
      {"workspace without id", R"({"name":"Team"})", "missing field `id`"},
      {"workspace id repeated", R"({"id":"a","id":"a"})", "duplicate field `id`"},
      {"workspace id a number", R"({"id":1})", "invalid type: integer `1`, expected a string"},
  });
}

TEST(NativeRecords, audience_field_is_written_with_its_exact_text) {
  SecretBytes out;
  write_audience_field(out, NativeAudience::Daemon);
  EXPECT_EQ(out.view(), R"("audience":"vorn-daemon")");
}

TEST(NativeRecords, a_grant_failing_on_its_last_key_leaves_no_unwiped_access_or_refresh) {
  const std::string access(5000, 'q');
  // The seconds value 60 makes the last key invalid, so the failure comes after access and refresh
  // have been read. Failing earlier would leave no tokens to wipe and prove nothing.
  const std::string text =
      object(with(with(grant_members(), "access", q(access)), "refresh_expires_at", q("2024-06-30T23:59:60.000Z")));
  // Must exist before the read, since the buffers are released while the failed parse unwinds.
  test::ReleaseLog log;
  const auto grant = read_whole(text, NativeGrant::deserialize);
  ASSERT_FALSE(grant);
  EXPECT_EQ(grant.error().message, kInvalid);
  // The access and refresh texts were released through the wiping path, so each sat
  // in a secret buffer, never a plain string: the access buffer is the only one of
  // 5000 bytes, and sign_pub, access and refresh the only texts of 43 bytes or more.
  EXPECT_TRUE(test::ReleaseLog::wiped_at_least(access.size()));
  std::size_t long_texts = 0;
  // The condition counts as 0 or 1, so this adds up the releases that had room for 43 bytes and
  // held zeros when released. The check below is a lower bound, which leaves room for further
  // releases.
  for (const auto& r : test::released()) long_texts += r.capacity >= test::kSecret43.size() && r.zeros;
  EXPECT_GE(long_texts, 3u);
}

}  // namespace
}  // namespace vorn::desktop::cloud
