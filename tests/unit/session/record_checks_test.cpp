// The stored session record's consistency over the shared fixture: the fixture is
// consistent, and each one change of it that a check exists for makes it
// inconsistent; the grant's access token against the grant claim by claim; the
// kept refresh and sign-out against the session and their own bodies.

#include "session/record_checks.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "session_fixture.hpp"

namespace vorn::desktop::session {
namespace {

using cloud::SessionFile;
using test::kSessionShellGrantId;

// Checks the rules that tie a stored native session together, from the whole record down to one
// token, rotation or revocation. Cases start from a fresh native_session(kDevice) and alter it, so
// a rejection can be traced to that alteration. The claims helpers make altered tokens, which
// use_token puts into a record consistently, while rotation_for and revocation_for derive requests
// from the session itself. Sound variants come first, because they show that the helpers alone do
// not cause a rejection.
const test::SessionDevice kDevice{"4IMNAHXMIOWBNKGPVMNQTSP2UM", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="};

// The access token of both the grant and the record replaced, and access_exp with it.
void use_token(SessionFile& file, const json::JsonValue& claims) {
  const std::string token = test::access_token(claims);
  // Both copies change together, since a record whose token differs from its grant's would be
  // rejected for that reason and hide the claim under test. The grant's access_expires_at is left
  // alone, so a case that drops exp must set it as well to stay consistent.
  file.native->grant.access = SecretText(token);
  file.access = SecretText(token);
  file.access_exp = token_exp_claim(token);
}

json::JsonValue claims_without(std::string_view name) {
  json::JsonValue claims = test::shell_claims(kDevice.device_id);
  claims.as_object()->erase(name);
  return claims;
}

// Relies on insert replacing the value that shell_claims already set under that name.
json::JsonValue claims_with(std::string_view name, json::JsonValue value) {
  json::JsonValue claims = test::shell_claims(kDevice.device_id);
  claims.as_object()->insert(std::string(name), std::move(value));
  return claims;
}

// Copies the identifying fields from the parts of the session they are later checked against. The
// audience is left at the request type's default, which has to be the shell's for the sound cases
// to pass. The caller adds the rotation or logout id.
template <class Request>
Request request_for(const cloud::NativeShellSession& native) {
  Request request;
  request.grant_id = native.grant.grant_id;
  request.install_id = native.fence.install_id;
  request.device_id = native.target.device_id;
  request.refresh = native.grant.refresh;
  return request;
}

cloud::NativeRotation rotation_for(const cloud::NativeShellSession& native) {
  auto request = request_for<cloud::NativeRefreshRequest>(native);
  // The id must be set before begin, which makes the body from the request as it stands; a later
  // change would leave body and request apart.
  request.rotation_id = SecretText("5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d");
  return cloud::NativeRotation::begin(std::move(request), 1'709'200'000);
}

cloud::NativeRevocation revocation_for(const cloud::NativeShellSession& native) {
  auto request = request_for<cloud::NativeLogoutRequest>(native);
  request.logout_id = SecretText("6b7c8d9e-0f1a-4b2c-9d3e-4f5a6b7c8d9e");
  return cloud::NativeRevocation::begin(std::move(request));
}

// The name is printed when a case fails, and apply edits a record made for that case alone.
struct Change {
  std::string name;
  std::function<void(SessionFile&)> apply;
};

TEST(SessionFileConsistent, the_fixture_and_its_sound_variants_are_consistent) {
  const Change cases[] = {
      {"the fixture", [](SessionFile&) {}},
      {"no exp, access_expires_at not a time",
       [](SessionFile& f) {
         // Without an exp claim the grant's expiry must not be a readable time either. The two
         // agree in having none, whereas dropping exp alone is among the rejected cases.
         use_token(f, claims_without("exp"));
         f.native->grant.access_expires_at = SecretText("never");
       }},
      {"a kept rotation", [](SessionFile& f) { f.native->rotation = rotation_for(*f.native); }},
      {"a kept revocation while the principal is pending",
       [](SessionFile& f) {
         f.native->revocation = revocation_for(*f.native);
         // A kept revocation is accepted only while the principal is pending; the same revocation
         // without this line is rejected in the next test.
         f.principal_pending = true;
       }},
      {"publication pending: the token is not compared with the grant",
       [](SessionFile& f) {
         f.native->publication_pending = true;
         // A token for a foreign device normally breaks the record, so its acceptance here shows
         // that the pending flag switches the comparison off.
         use_token(f, claims_with("dev", "ZZZZZZZZZZZZZZZZZZZZZZZZZZ"));
       }},
      {"v 1 without a native part",
       [](SessionFile& f) {
         // Version and native part go together: v 1 has none and v 2 has one. Either line without
         // the other gives an inconsistent record.
         f.v = 1;
         f.native.reset();
       }},
  };
  for (const auto& c : cases) {
    SessionFile file = test::native_session(kDevice);
    c.apply(file);
    EXPECT_TRUE(session_file_consistent(file)) << c.name;
  }
}

// Each entry breaks one rule and leaves the others intact, so a check that gets lost shows up as a
// failure under that entry's name.
TEST(SessionFileConsistent, each_single_change_that_breaks_a_rule_makes_the_record_inconsistent) {
  const Change cases[] = {
      {"v 1 with a native part", [](SessionFile& f) { f.v = 1; }},
      {"v 2 without a native part", [](SessionFile& f) { f.native.reset(); }},
      {"an empty refresh token", [](SessionFile& f) { f.refresh = SecretText(); }},
      {"the daemon audience", [](SessionFile& f) { f.native->grant.audience = cloud::NativeAudience::Daemon; }},
      {"the pair of another install",
       [](SessionFile& f) { f.native->pair.install_id = SecretText("8d9e0f1a-2b3c-4d4e-8f5a-6b7c8d9e0f1a"); }},
      {"the shell grant id equal to the daemon grant id",
       [](SessionFile& f) { f.native->pair.daemon_grant_id = f.native->pair.shell_grant_id; }},
      {"the target of another signing key",
       [](SessionFile& f) { f.native->target.sign_pub = SecretText(kDevice.kx_pub); }},
      {"an e-mail other than the grant's", [](SessionFile& f) { f.email = "bob@example.com"; }},
      {"no e-mail", [](SessionFile& f) { f.email.reset(); }},
      {"no principal user id", [](SessionFile& f) { f.principal_user_id.reset(); }},
      {"access_exp other than the token's exp", [](SessionFile& f) { f.access_exp = test::kSessionExp + 1; }},
      {"the token without exp while access_expires_at is a time",
       [](SessionFile& f) { use_token(f, claims_without("exp")); }},
      {"a token of another device", [](SessionFile& f) { use_token(f, claims_with("dev", "ZZZZZZZZZZZZZZZZZZZZZZZZZZ")); }},
      {"daemon_refresh present", [](SessionFile& f) { f.daemon_refresh = SecretText("daemon-refresh"); }},
      {"daemon_refresh present while publication is pending",
       [](SessionFile& f) {
         // The pending flag lifts the token comparison but not the ban on daemon_refresh in a
         // native session.
         f.native->publication_pending = true;
         f.daemon_refresh = SecretText("daemon-refresh");
       }},
      {"a refresh token other than the grant's", [](SessionFile& f) { f.refresh = SecretText("other-refresh"); }},
      {"no access token", [](SessionFile& f) { f.access.reset(); }},
      {"no workspace", [](SessionFile& f) { f.workspace.reset(); }},
      {"another workspace",
       [](SessionFile& f) { f.workspace->id = "2a3b4c5d-6e7f-4a8b-9c0d-1e2f3a4b5c6d"; }},
      {"a revocation while the principal is not pending",
       [](SessionFile& f) { f.native->revocation = revocation_for(*f.native); }},
      {"a rotation whose body differs from its request's JSON by one byte",
       [](SessionFile& f) {
         auto rotation = rotation_for(*f.native);
         std::string body(rotation.body.view());
         // Overwrites the closing brace, so the length stays the same and a comparison by size
         // would not notice.
         body.back() = ' ';
         rotation.body = SecretText(body);
         f.native->rotation = std::move(rotation);
       }},
  };
  for (const auto& c : cases) {
    SessionFile file = test::native_session(kDevice);
    c.apply(file);
    EXPECT_FALSE(session_file_consistent(file)) << c.name;
  }
}

TEST(AccessTokenMatchesGrant, every_claim_and_the_expiry_are_compared_with_the_grant) {
  // Puts the claims and the expiry text into a fresh grant and checks it against the fixture's own
  // target, install and shell grant id. Only the token and its expiry vary here.
  const auto matches = [](const json::JsonValue& claims,
                          std::string_view expires_at = test::kSessionAccessExpiresAt) {
    SessionFile file = test::native_session(kDevice);
    cloud::NativeGrant& grant = file.native->grant;
    grant.access = SecretText(test::access_token(claims));
    grant.access_expires_at = SecretText(expires_at);
    return access_token_matches_grant(grant, file.native->target, test::kSessionInstallId, kSessionShellGrantId);
  };
  // The baseline: unaltered claims match, so the rejections below come from the altered claim.
  EXPECT_TRUE(matches(test::shell_claims(kDevice.device_id)));
  EXPECT_TRUE(matches(claims_without("exp"), "never"));
  // The expiry has to agree on both sides. No exp beside a real time fails, and so does an exp
  // beside "never" two lines down; no exp with "never" passes.
  EXPECT_FALSE(matches(claims_without("exp")));
  EXPECT_FALSE(matches(claims_with("exp", 1709208001)));
  EXPECT_FALSE(matches(test::shell_claims(kDevice.device_id), "never"));
  EXPECT_FALSE(matches(claims_with("protocol", "vorn-native-auth/v2")));
  EXPECT_FALSE(matches(claims_with("aud", "vorn-daemon")));
  EXPECT_FALSE(matches(claims_with("install_id", "8d9e0f1a-2b3c-4d4e-8f5a-6b7c8d9e0f1a")));
  // A real grant id of the same session, but the daemon's: belonging to the session is not enough,
  // it must be the shell's grant.
  EXPECT_FALSE(matches(claims_with("grant_id", std::string(test::kSessionDaemonGrantId))));
  EXPECT_FALSE(matches(claims_with("sub", "2a3b4c5d-6e7f-4a8b-9c0d-1e2f3a4b5c6d")));
  EXPECT_FALSE(matches(claims_with("dev", "ZZZZZZZZZZZZZZZZZZZZZZZZZZ")));
  EXPECT_FALSE(matches(claims_with("ws", "2a3b4c5d-6e7f-4a8b-9c0d-1e2f3a4b5c6d")));
  // A missing claim counts as a mismatch, not as something left unchecked.
  EXPECT_FALSE(matches(claims_without("ws")));
  EXPECT_FALSE(matches(claims_without("sub")));

  // The grant's own fields against the fence, the pair and the target.
  SessionFile file = test::native_session(kDevice);
  // Grant and token stay untouched from here on; one of the other arguments changes in each call.
  // This shows that they are compared too, and not just the token with its own grant.
  const cloud::NativeGrant& grant = file.native->grant;
  EXPECT_FALSE(access_token_matches_grant(grant, file.native->target, test::kSessionInstallId,
                                          test::kSessionDaemonGrantId));
  EXPECT_FALSE(access_token_matches_grant(grant, file.native->target, "8d9e0f1a-2b3c-4d4e-8f5a-6b7c8d9e0f1a",
                                          kSessionShellGrantId));
  // A copy, so that the record's target stays valid while only the device id differs.
  cloud::NativeTargetDevice other = file.native->target;
  other.device_id = SecretText("ZZZZZZZZZZZZZZZZZZZZZZZZZZ");
  EXPECT_FALSE(access_token_matches_grant(grant, other, test::kSessionInstallId, kSessionShellGrantId));
}

TEST(KeptRequests, a_rotation_or_revocation_must_name_the_session_s_grant_and_carry_its_exact_body) {
  const SessionFile file = test::native_session(kDevice);
  const cloud::NativeShellSession& native = *file.native;
  EXPECT_TRUE(rotation_consistent(native, rotation_for(native)));
  EXPECT_TRUE(revocation_consistent(native, revocation_for(native), true));
  // The same sound revocation is refused once the last argument, whether the principal is pending,
  // is false.
  EXPECT_FALSE(revocation_consistent(native, revocation_for(native), false));

  // One change for each field that ties a refresh request to the session. The rotation id is not
  // among them, as the session holds nothing to compare it with.
  const std::function<void(cloud::NativeRefreshRequest&)> changes[] = {
      [](auto& r) { r.grant_id = SecretText(test::kSessionDaemonGrantId); },
      [](auto& r) { r.install_id = SecretText("8d9e0f1a-2b3c-4d4e-8f5a-6b7c8d9e0f1a"); },
      [](auto& r) { r.audience = cloud::NativeAudience::Daemon; },
      [](auto& r) { r.device_id = SecretText("ZZZZZZZZZZZZZZZZZZZZZZZZZZ"); },
      [](auto& r) { r.refresh = SecretText("BAVWQgTNBqsMHSjJIR3HKlICVoIDTVMXKDnpPwoaPi4"); },
  };
  for (const auto& change : changes) {
    auto request = rotation_for(native).request;
    change(request);
    // A body made for the changed request: only the request's fields differ.
    EXPECT_TRUE(rotation_body_matches(cloud::NativeRotation::begin(request, 1)));
    // The refusal must come from comparing fields with the session, because the line above showed
    // that the body fits its request. That line copies the request and this one moves it, so their
    // order matters.
    EXPECT_FALSE(rotation_consistent(native, cloud::NativeRotation::begin(std::move(request), 1)));
  }

  auto revocation = revocation_for(native);
  EXPECT_TRUE(revocation_body_matches(revocation));
  // A trailing space leaves the JSON's meaning unchanged, yet the body must be refused: it is
  // compared byte for byte, not as parsed values.
  revocation.body = SecretText(std::string(revocation.body.view()) + " ");
  EXPECT_FALSE(revocation_body_matches(revocation));
  // Passes true for the pending principal, so the altered body is the sole reason left for the
  // refusal.
  EXPECT_FALSE(revocation_consistent(native, revocation, true));
}

}  // namespace
}  // namespace vorn::desktop::session
