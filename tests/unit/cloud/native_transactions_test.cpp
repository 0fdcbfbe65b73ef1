// The sign-in transaction's four requests against the account-service stand-in,
// which verifies every device proof: the create request's key check and exact body,
// the idempotency keys, each reply record's value rules, and the checks of each
// reply against its request.

#include "cloud/native_transactions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/native_request.hpp"
#include "native_fixture.hpp"

namespace vorn::desktop::cloud::test {
namespace {

using vorn::test::ScriptedReply;
using Kind = NativeCallError::Kind;

// Drives the create, poll, redeem and cancel calls through a CloudClient against a scripted
// server. A test first queues a reply for a path with server.script, then runs the call, then
// looks at the typed result and at what server.requests() recorded: body text, proof and headers.
// Replies start from a valid member list, and a refusal case changes one thing in it, so the
// failure can be put down to that change. The last test chains the calls, feeding the id and code
// from the create reply into poll and redeem.
const std::string kRequestId = "5d0c7b4e-8f21-4a36-b9e8-2c1d3f4a5b6c";
const std::string kTransactionId = "7e6d5c4b-3a29-4817-a6f5-e4d3c2b1a098";
const std::string kOtherId = "1f2e3d4c-5b6a-4978-8a9b-0c1d2e3f4a5b";
const std::string kRedemptionId = "2a3b4c5d-6e7f-4a8b-9c0d-1e2f3a4b5c6d";
const std::string kCancelId = "3b4c5d6e-7f80-4b9c-8d1e-2f3a4b5c6d7e";
const std::string kAccountId = "4c5d6e7f-8091-4cad-9e2f-3a4b5c6d7e8f";

// The public keys come from the same key object the caller later hands to the create call; a
// request whose keys differ from that object fails with Build. The fixed hash, platform and
// version recur literally in the body expected by the exact-body test, so change both together.
NativeTargetDevice target_device(const device::DeviceKeys& keys) {
  NativeTargetDevice device;
  device.device_id = SecretText(kDeviceId);
  device.sign_pub = SecretText(device::base64_padded(keys.sign_public()));
  device.kx_pub = SecretText(device::base64_padded(*keys.kx_public()));
  device.hw_hash = SecretText(std::string(64, 'e'));
  device.platform = NativePlatform::Linux;
  device.app_version = SecretText("0.3.21");
  return device;
}

NativeCreateRequest create_request(const device::DeviceKeys& keys) {
  NativeCreateRequest request;
  request.request_id = SecretText(kRequestId);
  request.install_id = SecretText(kInstallId);
  request.device = target_device(keys);
  // The double quotes must come out escaped in the JSON body while the apostrophe stays as it is,
  // so this name also exercises the string writer.
  request.device_name = SecretText("Ann's \"laptop\"");
  return request;
}

// Both defaults match create_reply, so a plain poll_request() continues the transaction that reply
// describes.
NativePollRequest poll_request(std::string_view transaction_id = kTransactionId,
                               std::string_view code = kSecret43) {
  return {SecretText(transaction_id), SecretText(kInstallId), SecretText(kDeviceId), SecretText(code)};
}

// A reply that passes all value rules. The user code is five characters, a dash and five more,
// without I, O, 0 or 1; the refusal table breaks these points one by one.
Members create_reply() {
  return {{"transaction_id", q(kTransactionId)},
          {"transaction_code", q(kSecret43)},
          {"expires_at", q("2024-02-29T12:00:00.000Z")},
          {"user_code", q("ABCDE-FGH23")}};
}

// Built from the same keys as the call that redeems it, because a grant with another device's
// sign_pub is refused.
Members grant(const device::DeviceKeys& keys) { return grant_members(keys, kOtherId); }

// Takes the grant as members, not as text, so a test can alter a member inside the grant or one in
// the outer record. These five keys are the full set: the reader refuses a sixth.
Members redeem_reply(const Members& granted) {
  return {{"protocol", q("vorn-native-auth/v2")},
          {"transaction_id", q(kTransactionId)},
          {"redemption_id", q(kRedemptionId)},
          {"status", q("active")},
          {"grant", object(granted)}};
}

ScriptedReply answer(unsigned status, std::string body) {
  return {ScriptedReply::Kind::Answer, status, {}, std::move(body)};
}

// The body of a request after create: the poll request's four keys, then `last`.
std::string transaction_body(const std::string& last = "") {
  // `last` is pasted in before the closing brace and so must bring its own leading comma, as in
  // ,"cancel_id":"..." for a cancel. Left empty, the text is exactly a poll body. The comparison
  // is by text, so the order of the keys counts.
  return R"({"transaction_id":")" + kTransactionId + R"(","install_id":")" + std::string(kInstallId) +
         R"(","device_id":")" + std::string(kDeviceId) + R"(","transaction_code":")" + kSecret43 + "\"" + last + "}";
}

// Every request's proof held at the stand-in, each carried `key` (none: no
// idempotency-key line), and none a bearer.
void expect_signed_with_key(const std::vector<vorn::test::RecordedRequest>& requests,
                            const std::optional<std::string>& key) {
  // An empty list would pass without checking anything, so the callers assert the number of
  // requests first.
  for (const auto& sent : requests) {
    EXPECT_EQ(sent.proof_fault, "");
    // Compares the whole list of header values, so a header sent twice fails just like a missing
    // or a wrong one.
    EXPECT_EQ(header_values(sent, "idempotency-key"), key ? std::vector<std::string>{*key} : std::vector<std::string>{});
    EXPECT_TRUE(header_values(sent, "authorization").empty());
  }
}

// The HTTP status is part of the expected error, so a refusal reported under another status does
// not pass.
void expect_unexpected(const NativeCallError& error, std::uint16_t status) {
  EXPECT_EQ(error, NativeCallError::of(Kind::Unexpected, status));
}

// The request must carry the device's public keys in the very text form the service expects. Each
// round breaks one key field, and the call has to fail with Build while the server has recorded
// nothing.
TEST_F(NativeService, create_refuses_keys_that_are_not_the_devices_own_before_connecting) {
  const std::string padded = device::base64_padded(keys.sign_public());
  // The same key bytes in the URL-safe alphabet, with the padding put back. Only the alphabet
  // differs from the right text, so a check that compared decoded bytes too leniently would let it
  // through.
  std::string url_safe = device::base64url_unpadded(keys.sign_public()) + "=";
  // A 32-byte key takes 43 base64 characters and one "=", so cutting one character removes just
  // the padding.
  std::string unpadded = padded.substr(0, padded.size() - 1);
  // Without such a character both alphabets give the same text, and round 0 would then send a
  // correct key and test nothing.
  ASSERT_NE(url_safe, padded);  // the test key has "+" or "/" in its text
  const CloudClient c = client();
  for (int mismatch = 0; mismatch < 3; ++mismatch) {
    SCOPED_TRACE(mismatch);
    // Starts from a fresh valid request each round, so mismatches do not pile up.
    NativeCreateRequest request = create_request(keys);
    if (mismatch == 0) request.device.sign_pub = SecretText(url_safe);
    if (mismatch == 1) request.device.sign_pub = SecretText(unpadded);
    // A well-formed key from another key pair: the form is right, and the refusal rests on whose
    // key it is.
    if (mismatch == 2) request.device.kx_pub = SecretText(device::base64_padded(*keys_of(9).kx_public()));
    EXPECT_EQ(run(create_native_transaction(c, keys, request)).error(), NativeCallError::of(Kind::Build));
  }
  // An empty record shows that the three refusals came before any request went out.
  EXPECT_TRUE(server.requests().empty());
}

// Sends two creates with the same request id. The first uses the defaults and gets a 201; the
// second sets an account and the cli client and gets a 200 with an unknown member. Both must
// succeed, so either status is accepted and extra members of a create reply are skipped, nested
// values included.
TEST_F(NativeService, create_sends_the_exact_body_and_reads_the_reply_by_its_rules) {
  const CloudClient c = client();
  NativeCreateRequest request = create_request(keys);
  const std::string device = R"({"device_id":")" + std::string(kDeviceId) + R"(","sign_pub":")" +
                             device::base64_padded(keys.sign_public()) + R"(","kx_pub":")" +
                             device::base64_padded(*keys.kx_public()) + R"(","hw_hash":")" + std::string(64, 'e') +
                             R"(","platform":"linux","app_version":"0.3.21"})";
  // Written out by hand instead of through the serializer, so a change in key order, spacing or
  // escaping shows up here. An unset expected_account_id is sent as null, not left out.
  const std::string body = R"({"protocol":"vorn-native-auth/v2","request_id":")" + kRequestId +
                           R"(","install_id":")" + std::string(kInstallId) + R"(","client":"desktop","device":)" +
                           device + R"(,"device_name":"Ann's \"laptop\"","expected_account_id":null})";
  server.script("POST", "/v1/auth/native/transactions", answer(201, object(create_reply())));
  const auto created = run(create_native_transaction(c, keys, request));
  ASSERT_TRUE(created) << static_cast<int>(created.error().kind);
  EXPECT_EQ(created->transaction_id.view(), kTransactionId);
  EXPECT_EQ(created->transaction_code.view(), kSecret43);
  EXPECT_EQ(created->expires_at.view(), "2024-02-29T12:00:00.000Z");
  EXPECT_EQ(created->user_code.view(), "ABCDE-FGH23");
  // Changes the same request object, so request_id stays as it was and the second call repeats the
  // idempotency key.
  request.expected_account_id = SecretText(kAccountId);
  request.client = NativeClientKind::Cli;
  server.script("POST", "/v1/auth/native/transactions",
                answer(200, object(with(create_reply(), "extra", R"({"any":[1,"x"]})"))));
  ASSERT_TRUE(run(create_native_transaction(c, keys, request)));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, body);
  // The second body is the first with two edits. "desktop" with its quotes is 9 characters, and
  // searching for "null}" finds the last value, of which the 4 characters of null are replaced and
  // the brace is kept.
  std::string second = body;
  second.replace(second.find(R"("desktop")"), 9, R"("cli")");
  second.replace(second.find("null}"), 4, q(kAccountId));
  EXPECT_EQ(requests[1].body, second);
  expect_signed_with_key(requests, kRequestId);
}

// Runs one scripted reply and one call per case. A reply that breaks a rule must come back as
// Unexpected with the status the server sent, whether that status was itself acceptable or not.
TEST_F(NativeService, create_refuses_replies_that_break_a_value_rule) {
  struct Case {
    std::string what;
    unsigned status;
    std::string body;
  };
  // The 202 case has a valid body, so the status alone refuses it. The two cases with a misplaced
  // or missing dash keep the 11 characters of a right user code, so a length check would not catch
  // them. The + and / cases swap just the first character of the transaction code: its length
  // still fits, but those characters are outside the URL-safe alphabet.
  const std::vector<Case> cases = {
      {"202", 202, object(create_reply())},
      {"user code in lower case", 201, object(with(create_reply(), "user_code", q("abcde-fgh23")))},
      {"user code with I", 200, object(with(create_reply(), "user_code", q("ABCDI-FGH23")))},
      {"user code with O", 200, object(with(create_reply(), "user_code", q("ABCDO-FGH23")))},
      {"user code with 0", 200, object(with(create_reply(), "user_code", q("ABCD0-FGH23")))},
      {"user code with 1", 200, object(with(create_reply(), "user_code", q("ABCD1-FGH23")))},
      {"user code of six and four", 201, object(with(create_reply(), "user_code", q("ABCDEF-GH23")))},
      {"user code without -", 200, object(with(create_reply(), "user_code", q("ABCDEFGH23X")))},
      {"transaction code padded", 201, object(with(create_reply(), "transaction_code", q(kKey44)))},
      {"transaction code with +", 200,
       object(with(create_reply(), "transaction_code", q("+" + std::string(kSecret43).substr(1))))},
      {"transaction code with /", 200,
       object(with(create_reply(), "transaction_code", q("/" + std::string(kSecret43).substr(1))))},
      {"expires_at missing", 200, object(without(create_reply(), "expires_at"))},
  };
  const CloudClient c = client();
  const NativeCreateRequest request = create_request(keys);
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    server.script("POST", "/v1/auth/native/transactions", answer(test.status, test.body));
    const auto refused = run(create_native_transaction(c, keys, request));
    ASSERT_FALSE(refused);
    // The 202 case expects Unexpected 202, the others 200 or 201, so the status is taken from the
    // case.
    expect_unexpected(refused.error(), static_cast<std::uint16_t>(test.status));
  }
}

// A poll reply may leave out its transaction id, but one that is given must be a valid id equal to
// the one asked about.
TEST_F(NativeService, poll_hands_back_the_status_only_for_its_own_transaction) {
  using S = NativePollStatus;
  struct Case {
    std::string body;
    std::optional<S> status;  // none: Unexpected 200
    // Whether the result should carry an id. An explicit null counts as absent, so the pending
    // case leaves this false.
    bool names_transaction = false;
  };
  // An unknown status word is not an error: "archived" reads as Unrecognised. A missing status is
  // one, and so is a repeated key even when both values agree.
  const std::vector<Case> cases = {
      {R"({"status":"approved"})", S::Approved},
      {R"({"status":"pending","transaction_id":null})", S::Pending},
      {R"({"status":"redeemed","transaction_id":")" + kTransactionId + R"(","extra":{}})", S::Redeemed, true},
      {R"({"status":"archived"})", S::Unrecognised},
      {R"({"status":"approved","transaction_id":")" + kOtherId + "\"}", std::nullopt},
      {R"({"transaction_id":")" + kTransactionId + "\"}", std::nullopt},
      {R"({"status":"approved","status":"approved"})", std::nullopt},
      {R"({"status":"approved","transaction_id":"not-a-uuid"})", std::nullopt},
  };
  const CloudClient c = client();
  const NativePollRequest request = poll_request();
  for (const Case& test : cases) {
    SCOPED_TRACE(test.body);
    server.script("POST", "/v1/auth/native/poll", answer(200, test.body));
    const auto polled = run(poll_native_transaction(c, keys, request));
    if (!test.status) {
      ASSERT_FALSE(polled);
      expect_unexpected(polled.error(), 200);
      continue;
    }
    ASSERT_TRUE(polled) << static_cast<int>(polled.error().kind);
    EXPECT_EQ(polled->status, *test.status);
    EXPECT_EQ(polled->transaction_id.has_value(), test.names_transaction);
  }
  const auto requests = server.requests();
  // One request per case shows that neither refused nor accepted replies made the client send the
  // poll again.
  ASSERT_EQ(requests.size(), cases.size());
  EXPECT_EQ(requests[0].body, transaction_body());
  // Unlike the other three calls, a poll sends no idempotency key.
  expect_signed_with_key(requests, std::nullopt);
}

// One valid redeem is followed by replies that are each wrong in a single member. A 200 is not
// enough: the outer record must match the request, and the grant must match this installation,
// device and key.
TEST_F(NativeService, redeem_hands_back_only_this_devices_shell_grant) {
  const CloudClient c = client();
  const NativeRedeemRequest request{poll_request(), SecretText(kRedemptionId)};
  server.script("POST", "/v1/auth/native/redeem", answer(200, object(redeem_reply(grant(keys)))));
  const auto redeemed = run(redeem_native_transaction(c, keys, request));
  ASSERT_TRUE(redeemed) << static_cast<int>(redeemed.error().kind);
  EXPECT_EQ(redeemed->transaction_id.view(), kTransactionId);
  EXPECT_EQ(redeemed->redemption_id.view(), kRedemptionId);
  EXPECT_EQ(redeemed->grant.access.view(), "access-token.payload.signature");

  // A real public key of another pair, so the last case fails on the match with this device and
  // not on the key's form.
  const std::string other_key = device::base64_padded(keys_of(9).sign_public());
  // The first five cases alter the outer record, the last four the grant nested in it; note where
  // the call to with() stands.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"a sixth key", object(with(redeem_reply(grant(keys)), "extra", "1"))},
      {"protocol v1", object(with(redeem_reply(grant(keys)), "protocol", q("vorn-native-auth/v1")))},
      {"status staged", object(with(redeem_reply(grant(keys)), "status", q("staged")))},
      {"another transaction", object(with(redeem_reply(grant(keys)), "transaction_id", q(kOtherId)))},
      {"another redemption", object(with(redeem_reply(grant(keys)), "redemption_id", q(kOtherId)))},
      {"the daemon's grant", object(redeem_reply(with(grant(keys), "audience", q("vorn-daemon"))))},
      {"another installation", object(redeem_reply(with(grant(keys), "install_id", q(kOtherId))))},
      {"another device", object(redeem_reply(with(grant(keys), "device_id", q("ABCDEFGHIJKLMNOPQRSTUVWXY2"))))},
      {"another device's key", object(redeem_reply(with(grant(keys), "sign_pub", q(other_key))))},
  };
  for (const auto& [what, body] : refused) {
    SCOPED_TRACE(what);
    server.script("POST", "/v1/auth/native/redeem", answer(200, body));
    const auto failed = run(redeem_native_transaction(c, keys, request));
    ASSERT_FALSE(failed);
    expect_unexpected(failed.error(), 200);
  }
  const auto requests = server.requests();
  // The extra one is the accepted redeem sent before the table, which is also the request whose
  // body is compared below.
  ASSERT_EQ(requests.size(), refused.size() + 1);
  EXPECT_EQ(requests[0].body, transaction_body(R"(,"redemption_id":")" + kRedemptionId + "\""));
  // All calls reuse one redemption id, and so all of them must carry it as the idempotency key.
  expect_signed_with_key(requests, kRedemptionId);
}

// The last argument of the cancel call picks the reply form. The normal form accepts an empty
// object, a null id and extra keys, and refuses just a foreign id. The legacy form demands the own
// id with status "cancelled" and nothing else.
TEST_F(NativeService, cancel_reads_the_reply_form_it_was_asked_for) {
  struct Case {
    std::string body;
    bool legacy;
    bool passes;
  };
  const std::string own = q(kTransactionId);
  // "{}" stands here twice, accepted in the normal form and refused in the legacy one, so the flag
  // alone decides.
  const std::vector<Case> cases = {
      {"{}", false, true},
      {R"({"transaction_id":null,"other":1})", false, true},
      {R"({"transaction_id":)" + own + "}", false, true},
      {R"({"transaction_id":")" + kOtherId + "\"}", false, false},
      {"{}", true, false},
      {R"({"transaction_id":)" + own + R"(,"status":"cancelled"})", true, true},
      {R"({"transaction_id":)" + own + R"(,"status":"committed"})", true, false},
      {R"({"transaction_id":)" + own + R"(,"status":"cancelled","other":1})", true, false},
      {R"({"transaction_id":")" + kOtherId + R"(","status":"cancelled"})", true, false},
  };
  const CloudClient c = client();
  const NativeCancelRequest request{poll_request(), SecretText(kCancelId)};
  for (const Case& test : cases) {
    // Bodies can repeat across the two forms, so the trace adds the form to tell them apart.
    SCOPED_TRACE(test.body + (test.legacy ? " legacy" : ""));
    server.script("POST", "/v1/auth/native/cancel", answer(200, test.body));
    const auto cancelled = run(cancel_native_transaction(c, keys, request, test.legacy));
    EXPECT_EQ(cancelled.has_value(), test.passes);
    // The error is read only when there is one. If a bad reply was accepted, the line above has
    // already reported it, and the loop goes on.
    if (!test.passes && !cancelled) expect_unexpected(cancelled.error(), 200);
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), cases.size());
  EXPECT_EQ(requests[0].body, transaction_body(R"(,"cancel_id":")" + kCancelId + "\""));
  expect_signed_with_key(requests, kCancelId);
}

// Each of the four calls must turn the service's error envelope into a Refused error that carries
// the code from the body, not into Unexpected.
TEST_F(NativeService, a_404_to_any_transaction_request_is_the_services_refusal) {
  const std::string envelope = R"({"error":"auth.native.not_found","message":"no such transaction"})";
  // The four replies can be queued up front because each goes to a path of its own.
  for (const std::string path : {"transactions", "poll", "redeem", "cancel"}) {
    server.script("POST", "/v1/auth/native/" + path, answer(404, envelope));
  }
  // The expected value is put together by hand: of() gives kind and status, and the code stands
  // for the envelope's "auth.native.not_found".
  NativeCallError not_found = NativeCallError::of(Kind::Refused, 404);
  not_found.code = native_transport::NativeErrorCode::NotFound;
  const CloudClient c = client();
  const NativeRedeemRequest redeem{poll_request(), SecretText(kRedemptionId)};
  const NativeCancelRequest cancel{poll_request(), SecretText(kCancelId)};
  const NativeCreateRequest create = create_request(keys);
  const NativePollRequest poll = poll_request();
  EXPECT_EQ(run(create_native_transaction(c, keys, create)).error(), not_found);
  EXPECT_EQ(run(poll_native_transaction(c, keys, poll)).error(), not_found);
  EXPECT_EQ(run(redeem_native_transaction(c, keys, redeem)).error(), not_found);
  EXPECT_EQ(run(cancel_native_transaction(c, keys, cancel, false)).error(), not_found);
}

// Walks the whole sign-in in order, with each later request built from what the earlier steps
// returned.
TEST_F(NativeService, create_poll_and_redeem_yield_this_devices_shell_grant) {
  // Differs from kSecret43, the code the other tests use by default, so finding it in the later
  // bodies proves it came from the create reply. It contains _ and -, which a transaction code may
  // hold.
  const std::string code = "zMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4-Tl5uc";
  server.script("POST", "/v1/auth/native/transactions",
                answer(201, object(with(create_reply(), "transaction_code", q(code)))));
  server.script("POST", "/v1/auth/native/poll", answer(200, R"({"status":"approved","transaction_id":")" +
                                                                 kTransactionId + "\"}"));
  server.script("POST", "/v1/auth/native/redeem", answer(200, object(redeem_reply(grant(keys)))));
  const CloudClient c = client();
  const NativeCreateRequest create = create_request(keys);
  const auto created = run(create_native_transaction(c, keys, create));
  ASSERT_TRUE(created);
  // The id and code come from the reply, the installation and device from the create request;
  // redeem then wraps this same poll request.
  const NativePollRequest poll{created->transaction_id, create.install_id, create.device.device_id,
                               created->transaction_code};
  const auto polled = run(poll_native_transaction(c, keys, poll));
  ASSERT_TRUE(polled);
  // An assertion, because the redeem below stands for the step taken after approval.
  ASSERT_EQ(polled->status, NativePollStatus::Approved);
  const NativeRedeemRequest redeem{poll, SecretText(kRedemptionId)};
  const auto redeemed = run(redeem_native_transaction(c, keys, redeem));
  ASSERT_TRUE(redeemed);
  EXPECT_EQ(redeemed->grant.audience, NativeAudience::Shell);
  EXPECT_TRUE(grant_matches_device(redeemed->grant, keys, kInstallId, kDeviceId));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& sent : requests) EXPECT_EQ(sent.proof_fault, "");
  // Request 0 is the create, which was sent before the code existed, so the search covers the poll
  // and the redeem.
  for (const std::size_t later : {1u, 2u}) {
    EXPECT_NE(requests[later].body.find("\"transaction_code\":\"" + code + "\""), std::string::npos);
  }
}

}  // namespace
}  // namespace vorn::desktop::cloud::test
