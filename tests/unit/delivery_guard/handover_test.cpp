// The hand-over's preparation against the daemon test program's GET "/v1/licence"
// and the account-service stand-in, with the requests each side recorded; its body
// and the sync vault's unlock body for the fixture identity, their keys encoded and
// the key-exchange fingerprint computed by the openssl tool.

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "cloud/record_io.hpp"
#include "delivery_guard/handover.hpp"
#include "device/device_keys.hpp"
#include "guard_fixture.hpp"
#include "run_tool.hpp"
#include "session/sync_vault.hpp"
#include "session/unlock_body.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorn::desktop;
using vorn::test::ScriptedReply;
namespace fixture = vorn::desktop::test;
using Prepared = vorn::Result<std::optional<vorn::SecretBytes>, cloud::CloudError>;

constexpr std::string_view kDevicesPath = "/v1/devices";
// Has the 44-character padded form of a 32-byte key, so a licence naming it is well formed and
// differs from the device's own key in value alone.
constexpr std::string_view kOtherSignPub = "b3RoZXItc2lnbmluZy1rZXktb2YtMzItYnl0ZXMhISE=";

// Binary mode matters because the files read here include DER and base64 output that must arrive
// byte for byte. A missing file gives an empty string, which the callers' comparisons then turn
// into a failure.
std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
std::string bytes_of(const vorn::SecretBytes& bytes) { return std::string(bytes.view()); }

class Handover : public GuardFixture {
 protected:
  // Runs after the base fixture has built its home, since identity() loads from that home's
  // manager and aborts the program when the load fails.
  Handover() : keys(&identity().keys), hw_hash(identity().hw_hash) {}

  // Padded standard base64 of `bytes`, by the openssl tool.
  std::string openssl_base64(const std::string& bytes) {
    // The bytes go through a file, not an argument, because raw key material may hold zero bytes
    // that would cut an argument short. With -A the tool writes the text on one line, so nothing
    // has to be joined afterwards.
    write_text(temp.path() / "raw", bytes);
    EXPECT_TRUE(run_tool({"openssl", "base64", "-A", "-in", (temp.path() / "raw").string(), "-out",
                          (temp.path() / "raw.b64").string()}));
    std::string text = read_bytes(temp.path() / "raw.b64");
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }
  // SHA-256 of the X25519 public key of the fixture's key-exchange secret, both the
  // derivation and the hash by the openssl tool.
  std::string openssl_kx_fingerprint() {
    // The DER header of a PKCS#8 X25519 private key, followed by the raw secret. The explicit
    // length 16 is needed because the literal holds a zero byte: without it the string would end
    // after four bytes. The header's length byte 0x2e is 46, which together with the two bytes
    // before the content makes 48, so it fits a 32-byte secret and no other size.
    const std::string pkcs8 = std::string("\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x6e\x04\x22\x04\x20", 16) +
                              bytes_of(keys->kx_secret());
    write_text(temp.path() / "kx.der", pkcs8);
    EXPECT_TRUE(run_tool({"openssl", "pkey", "-inform", "DER", "-in", (temp.path() / "kx.der").string(), "-pubout",
                          "-outform", "DER", "-out", (temp.path() / "kx.pub.der").string()}));
    const std::string spki = read_bytes(temp.path() / "kx.pub.der");
    // The public key file is a 12-byte header and the 32 key bytes, 44 in all. The check guards
    // the substr below, which would throw on a file shorter than 32 bytes.
    EXPECT_EQ(spki.size(), 44U);
    write_text(temp.path() / "kx.pub", spki.substr(spki.size() - 32));
    EXPECT_TRUE(run_tool({"openssl", "dgst", "-sha256", "-r", "-out", (temp.path() / "kx.sha").string(),
                          (temp.path() / "kx.pub").string()}));
    // With -r the digest comes first on the line and the file name after it, so the first 64
    // characters are the hex SHA-256.
    return read_bytes(temp.path() / "kx.sha").substr(0, 64);
  }

  // {"device":…,"device_keys":{"kx_priv","registered_kx_fingerprint"?,"sign_priv"},"refresh"}
  std::string expected_body(std::string_view refresh, const std::optional<std::string>& fingerprint) {
    // The tests compare this text with the real body character by character, so member order and
    // the absence of spaces count: the keys are sorted at both levels. The arguments are inserted
    // without JSON escaping, so a refresh value with a quote or backslash would give a wrong
    // expectation.
    return R"({"device":{"device_id":")" + home.device().device_id + R"(","hw_hash":")" + hw_hash +
           R"("},"device_keys":{"kx_priv":")" + openssl_base64(bytes_of(keys->kx_secret())) + "\"" +
           (fingerprint ? R"(,"registered_kx_fingerprint":")" + *fingerprint + "\"" : std::string()) +
           R"(,"sign_priv":")" + openssl_base64(bytes_of(keys->seed())) + R"("},"refresh":")" + std::string(refresh) +
           "\"}";
  }

  // Takes a new connection snapshot for each call, so start_with() has to come first. The outer
  // result carries the error, and the empty optional inside a success means there is nothing to
  // hand over.
  Prepared prepare(bool include_vault = false) {
    return run(delivery_guard::prepare_handover(objects, connection(), vorn::SecretText("r"), include_vault));
  }
  std::vector<vorn::test::RecordedRequest> registrations() const {
    std::vector<vorn::test::RecordedRequest> found;
    for (auto& request : home.server.requests()) {
      if (request.target == kDevicesPath) found.push_back(request);
    }
    return found;
  }
  void answer_registration(unsigned status, const std::string& body) {
    home.server.script("POST", std::string(kDevicesPath), {ScriptedReply::Kind::Answer, status, {}, body});
  }
  // Without the capability the whole member is left out of the licence, not sent as an empty list.
  [[nodiscard]] std::string licence(std::string_view sign_pub, bool capability) const {
    return R"({"state":"active","sign_pub":")" + std::string(sign_pub) + "\"" +
           (capability ? R"(,"capabilities":["registered_kx_marker"])" : "") + "}";
  }

  // Points into the identity that identity() returns by reference; it is not owned here.
  const device::DeviceKeys* keys = nullptr;
  std::string hw_hash;
};

// All cases share one daemon, one session and one request log, so their order is part of the test.
// The blocker must follow each outcome: it is set by the conflict, replaced by the update
// requirement, and back to null once the licence names this device's key again.
TEST_F(Handover, the_daemon_decides_whether_this_device_registers_again_or_the_hand_over_is_blocked) {
  const std::string registered =
      R"({"device":{"device_id":")" + home.device().device_id +
      R"(","platform":"linux","app_version":"0.3.21","first_seen":"2024-01-01T00:00:00Z",)"
      R"("last_seen":"2024-01-01T00:00:00Z"}})";
  struct Case {
    const char* name;
    std::string licence;
    std::optional<std::pair<unsigned, std::string>> registration;  // the service's answer
    // A running total: the cases expect 0, 1, 2, 3, 3 and 3, so the last two show that no further
    // registration was sent.
    std::size_t registrations;                                     // POST "/v1/devices" made in all
    std::optional<std::string> code;                               // the error, else a body
    // Compact JSON as status_member() returns it, so a text value keeps its own quotes while null
    // stands bare.
    std::string blocker;
    bool fingerprint = false;  // the body carries the registered fingerprint
  };
  // The two 409 cases differ by a trailing space in the error code. The code is matched exactly:
  // with the space it comes back unchanged and sets no blocker, without it the blocker is
  // key_conflict. The last case also shows that the fingerprint from the earlier accepted
  // registration is not carried into a later body.
  const std::vector<Case> cases = {
      {"our sign_pub", licence(home.device().sign_pub, true), std::nullopt, 0, std::nullopt, "null"},
      {"another sign_pub, the daemon takes keys", licence(kOtherSignPub, true), std::pair{200U, registered}, 1,
       std::nullopt, "null", true},
      {"a registration failure of another code", licence(kOtherSignPub, true),
       std::pair{409U, std::string(R"({"error":"device.kx_conflict ","message":"taken"})")}, 2,
       std::string("device.kx_conflict "), "null"},
      {"the registration in conflict", licence(kOtherSignPub, true),
       std::pair{409U, std::string(R"({"error":"device.kx_conflict","message":"taken"})")}, 3,
       std::string("device.kx_conflict"), "\"key_conflict\""},
      {"another sign_pub, the daemon too old", licence(kOtherSignPub, false), std::nullopt, 3,
       std::string(delivery_guard::kUpdateRequiredCode), "\"daemon_update_required\""},
      {"our sign_pub again", licence(home.device().sign_pub, false), std::nullopt, 3, std::nullopt, "null"},
  };
  // Reply i belongs to case i, which is what lets answer_with(i) pick the licence in the loop.
  std::vector<LicenceReply> replies;
  for (const Case& c : cases) replies.push_back({200, c.licence});
  start_with(replies);
  home.install(password_session());
  const std::string fingerprint = openssl_kx_fingerprint();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    answer_with(i);
    if (c.registration) answer_registration(c.registration->first, c.registration->second);
    const Prepared prepared = prepare();
    // Count and blocker are checked before the branch on the error, so they are verified for
    // failing cases as well.
    EXPECT_EQ(registrations().size(), c.registrations);
    EXPECT_EQ(status_member("handover_blocker"), c.blocker);
    if (c.code) {
      ASSERT_FALSE(prepared);
      EXPECT_EQ(prepared.error().code, *c.code);
      continue;
    }
    ASSERT_TRUE(prepared) << prepared.error().text();
    ASSERT_TRUE(*prepared) << "a body";
    EXPECT_EQ((*prepared)->view(), expected_body("r", c.fingerprint ? std::optional(fingerprint) : std::nullopt));
  }
  // The one accepted registration: the bearer and this device's record.
  const auto sent = registrations();
  // The first recorded registration belongs to the second case, because the first case sends none.
  ASSERT_FALSE(sent.empty());
  // Accepts both spellings, as header names are case-insensitive in HTTP.
  const auto authorization = std::find_if(sent[0].headers.begin(), sent[0].headers.end(), [](const auto& h) {
    return h.first == "authorization" || h.first == "Authorization";
  });
  ASSERT_NE(authorization, sent[0].headers.end());
  EXPECT_EQ(authorization->second, "Bearer stored-access");
  const auto record = vorn::json::parse_json_value(sent[0].body);
  ASSERT_TRUE(record);
  EXPECT_EQ(*record->find("device_id")->as_text(), home.device().device_id);
  EXPECT_EQ(*record->find("sign_pub")->as_text(), home.device().sign_pub);
  EXPECT_EQ(*record->find("hw_hash")->as_text(), hw_hash);
  EXPECT_EQ(*record->find("kx_guard")->as_flag(), true);
}

// Compares the whole error with literal values, so a changed code constant or message shows up
// here, while the case table above checks the code through the constant itself.
TEST_F(Handover, a_daemon_too_old_gets_the_update_error) {
  start_with({{200, licence(kOtherSignPub, false)}});
  answer_with(0);
  home.install(password_session());
  const Prepared prepared = prepare();
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), (cloud::CloudError{"runtime.update_required",
                                                 "update the Vorn runtime: the background service is too old to "
                                                 "take this app's device keys",
                                                 0, std::nullopt}));
}

// The licence names another key, which would otherwise lead to a registration. The refresh ends
// the preparation before that: the result is a success holding no body.
TEST_F(Handover, an_access_token_refreshed_in_the_call_leaves_nothing_to_hand_over) {
  start_with({{200, licence(kOtherSignPub, true)}});
  answer_with(0);
  cloud::SessionFile file = password_session();
  // An expiry ten seconds past kNow is near enough to make the preparation refresh the token
  // before using it.
  file.access_exp = static_cast<std::int64_t>(session::test::kNow) + 10;
  home.install(file);
  // The claims name the same account, device and workspace as the installed session, and the
  // expiry lies two hours past kNow.
  const std::string token = fixture::access_token(vorn::json::JsonObjectBuilder()
                                                      .put("sub", fixture::kSessionAccountId)
                                                      .put("dev", home.device().device_id)
                                                      .put("ws", fixture::kSessionWorkspaceId)
                                                      .put("exp", static_cast<std::int64_t>(session::test::kNow) + 7200)
                                                      .finish());
  home.server.script("POST", "/v1/auth/refresh",
                     {ScriptedReply::Kind::Answer, 200, {}, R"({"access":")" + token + R"(","refresh":"next"})"});
  const Prepared prepared = prepare();
  ASSERT_TRUE(prepared) << prepared.error().text();
  EXPECT_FALSE(*prepared);
  EXPECT_EQ(home.server.requests().size(), 1U) << "the refresh alone";
  EXPECT_TRUE(registrations().empty());
}

// Three sessions give a success without a body, whereas the unreadable daemon gives an error. Each
// flag is put back before the next step, so every result has a single cause.
TEST_F(Handover, sessions_that_must_not_be_handed_over_and_an_unreadable_daemon) {
  start_with({{200, licence(home.device().sign_pub, true)}, {200, R"({"state":7})"}});
  answer_with(0);
  home.install(home.session());
  Prepared prepared = prepare();
  ASSERT_TRUE(prepared);
  EXPECT_FALSE(*prepared) << "a browser session";

  home.install(password_session());
  home.manager().persistence_failed().store(true);
  prepared = prepare();
  ASSERT_TRUE(prepared);
  EXPECT_FALSE(*prepared) << "a session that cannot be used";
  home.manager().persistence_failed().store(false);

  // The object returned by lock_state() is a temporary that ends with this statement, so it is not
  // held while prepare() runs.
  home.manager().lock_state()->signout_owed = true;
  prepared = prepare();
  ASSERT_TRUE(prepared);
  EXPECT_FALSE(*prepared) << "a sign-out owed";
  home.manager().lock_state()->signout_owed = false;

  // The second reply is valid JSON whose state is a number instead of text, which is enough to
  // make the licence unreadable.
  answer_with(1);
  prepared = prepare();
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(),
            (cloud::CloudError{"internal", "cannot read the daemon's session state", 0, std::nullopt}));
  // Covers all four steps: none of them contacted the account service.
  EXPECT_TRUE(home.server.requests().empty());
}

TEST_F(Handover, the_vault_key_joins_the_body_only_when_asked_for_and_loaded) {
  start_with({{200, licence(home.device().sign_pub, true)}});
  answer_with(0);
  home.install(password_session());
  // Asking for a key that is not loaded is no error; the member is simply missing from the body.
  Prepared prepared = prepare(true);
  ASSERT_TRUE(prepared && *prepared);
  EXPECT_EQ((*prepared)->view(), expected_body("r", std::nullopt)) << "no key loaded";

  ASSERT_TRUE(session::sync_vault_load(*home.manager().sync_vault()));
  const auto key = home.manager().sync_vault()->copy_key();
  ASSERT_TRUE(key);
  prepared = prepare(false);
  ASSERT_TRUE(prepared && *prepared);
  EXPECT_EQ((*prepared)->view(), expected_body("r", std::nullopt)) << "not asked for";

  prepared = prepare(true);
  ASSERT_TRUE(prepared && *prepared);
  const std::string body((*prepared)->view());
  std::string without = expected_body("r", std::nullopt);
  // Drops the closing brace so that the vault key can be appended as the last member, where it
  // belongs in sorted order after "refresh".
  without.pop_back();
  EXPECT_EQ(body, without + R"(,"sync_vault_key":")" + openssl_base64(bytes_of(*key)) + "\"}");
  const auto parsed = vorn::json::parse_json_value(body);
  ASSERT_TRUE(parsed);
  for (const std::string_view member : {"kx_priv", "sign_priv"}) {
    const std::string text = *parsed->find("device_keys")->find(member)->as_text();
    // 32 bytes encode to 44 characters: ten full groups of three bytes, then two bytes that need
    // one "=".
    EXPECT_EQ(text.size(), 44U) << member;
    EXPECT_TRUE(text.ends_with('=')) << member;
  }
  EXPECT_EQ(parsed->find("sync_vault_key")->as_text()->size(), 44U);
}

TEST_F(Handover, a_fingerprint_other_than_the_keys_own_is_left_out_of_the_body) {
  const std::string fingerprint = openssl_kx_fingerprint();
  std::string other = fingerprint;
  // Changes the last digit to one it cannot already be, so the text keeps its length and differs
  // in one place.
  other.back() = other.back() == '0' ? '1' : '0';
  const cloud::NativeTargetDevice device = device_record();
  // Covers the exact match, a single wrong digit, a 63-character prefix and no value; the last
  // three must all give the same body without the member.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {fingerprint, true}, {other, false}, {fingerprint.substr(0, 63), false}, {std::nullopt, false}};
  for (const auto& [given, kept] : cases) {
    SCOPED_TRACE(given.value_or("none"));
    const vorn::SecretBytes body = delivery_guard::handover_body("r", keys, &device, given, nullptr);
    EXPECT_EQ(body.view(), expected_body("r", kept ? std::optional(fingerprint) : std::nullopt));
  }
  // Without keys and device the body shrinks to the refresh token, even though a matching
  // fingerprint is passed.
  EXPECT_EQ(delivery_guard::handover_body("r", nullptr, nullptr, fingerprint, nullptr).view(), R"({"refresh":"r"})");
}

// No daemon is started, because the unlock body is built from the session manager alone. The key
// stays loaded after the first check, so the later refusals come from the session's state and
// kind.
TEST_F(Handover, the_unlock_body_goes_only_with_a_usable_browser_session_and_a_loaded_key) {
  home.install(home.session());
  EXPECT_FALSE(session::sync_vault_unlock_body(home.manager())) << "the key not loaded";
  ASSERT_TRUE(session::sync_vault_load(*home.manager().sync_vault()));
  const auto key = home.manager().sync_vault()->copy_key();
  ASSERT_TRUE(key);
  const auto body = session::sync_vault_unlock_body(home.manager());
  ASSERT_TRUE(body);
  EXPECT_EQ(body->view(), R"({"principal":{"device_id":")" + home.device().device_id + R"(","signing_public_key":")" +
                              home.device().sign_pub + R"(","user_id":")" + std::string(fixture::kSessionAccountId) +
                              R"(","workspace_id":")" + std::string(fixture::kSessionWorkspaceId) +
                              R"("},"sync_vault_key":")" + openssl_base64(bytes_of(*key)) + "\"}");

  home.manager().lock_state()->signout_requested = true;
  EXPECT_FALSE(session::sync_vault_unlock_body(home.manager())) << "a sign-out requested";
  home.manager().lock_state()->signout_requested = false;
  home.install(password_session());
  EXPECT_FALSE(session::sync_vault_unlock_body(home.manager())) << "a password session";
}

}  // namespace
