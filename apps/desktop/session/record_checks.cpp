/*
 * Decides whether a session record, and a refresh or sign-out kept inside it, may be used.
 * session_file_consistent checks the refresh token and version, then compares the record's own
 * copies, the fence, pair and target, and the token's claims with the grant, and last the kept
 * requests. A check ends at the first disagreement and does not say which one it was. refresh.cpp
 * runs it on a changed copy before storing that copy, so a new grant must also be carried into the
 * record's own fields.
 */
#include "session/record_checks.hpp"

#include <optional>
#include <string>

#include "session/token_claims.hpp"

namespace vorn::desktop::session {
namespace {

constexpr std::string_view kNativeTokenProtocol = "vorn-native-auth/v1";
constexpr std::string_view kShellAudience = "vorn-shell";

bool claim_is(std::string_view token, std::string_view name, std::string_view expected) {
  const std::optional<std::string> claim = token_string_claim(token, name);
  return claim && *claim == expected;
}

// Serialises the request again and compares the bytes, so a change to the field order or format of
// serialize makes bodies stored earlier fail.
template <class Request>
bool body_matches(const Request& request, const SecretText& body) {
  SecretBytes json;
  request.serialize(json);
  return json == body.bytes();
}

// The request names the native session's grant, install, device and refresh token.
template <class Request>
bool request_matches(const cloud::NativeShellSession& native, const Request& request) {
  return request.grant_id == native.grant.grant_id && request.install_id == native.fence.install_id &&
         request.audience == cloud::NativeAudience::Shell && request.device_id == native.target.device_id &&
         request.refresh == native.grant.refresh;
}

bool native_part_consistent(const cloud::SessionFile& file, const cloud::NativeShellSession& native) {
  const cloud::NativeGrant& grant = native.grant;
  if (grant.audience != cloud::NativeAudience::Shell) return false;
  if (!(grant.install_id == native.fence.install_id) || !(native.pair.install_id == native.fence.install_id)) {
    return false;
  }
  // The shell and daemon grants of a pair must differ: a record whose two ids are equal fails even
  // when the first comparison holds.
  if (!(grant.grant_id == native.pair.shell_grant_id) || grant.grant_id == native.pair.daemon_grant_id) return false;
  if (!(grant.device_id == native.target.device_id) || !(grant.sign_pub == native.target.sign_pub)) return false;
  if (!file.email || *file.email != grant.account.email.view()) return false;
  if (!file.principal_user_id || *file.principal_user_id != grant.account.id.view()) return false;
  // Both sides are optional: a token without a readable exp agrees only with a record that has no
  // access_exp.
  if (token_exp_claim(grant.access.view()) != file.access_exp) return false;
  // While publication is pending only this call is skipped; the comparisons around it still apply.
  if (!native.publication_pending && !access_token_matches_grant(grant, native.target, native.fence.install_id.view(),
                                                                 native.pair.shell_grant_id.view())) {
    return false;
  }
  if (file.daemon_refresh) return false;
  if (!(file.refresh == grant.refresh) || !file.access || !(*file.access == grant.access)) return false;
  if (!file.workspace || file.workspace->id != grant.workspace.id.view()) return false;
  if (native.rotation && !rotation_consistent(native, *native.rotation)) return false;
  return !native.revocation || revocation_consistent(native, *native.revocation, file.principal_pending);
}

}  // namespace

// The fence and pair ids come in as arguments, which lets refresh.cpp test a reply's grant against
// the current session before installing it.
bool access_token_matches_grant(const cloud::NativeGrant& grant, const cloud::NativeTargetDevice& target,
                                std::string_view fence_install_id, std::string_view shell_grant_id) {
  if (grant.audience != cloud::NativeAudience::Shell) return false;
  if (grant.install_id.view() != fence_install_id || grant.grant_id.view() != shell_grant_id) return false;
  if (!(grant.device_id == target.device_id) || !(grant.sign_pub == target.sign_pub)) return false;
  const std::string_view token = grant.access.view();
  if (!claim_is(token, "protocol", kNativeTokenProtocol) || !claim_is(token, "aud", kShellAudience) ||
      !claim_is(token, "install_id", fence_install_id) || !claim_is(token, "grant_id", shell_grant_id) ||
      !claim_is(token, "sub", grant.account.id.view()) || !claim_is(token, "dev", target.device_id.view())) {
    return false;
  }
  const auto workspace = token_workspace_claim(token);
  if (!workspace || !*workspace || **workspace != grant.workspace.id.view()) return false;
  const std::optional<std::int64_t> expiry = rfc3339_unix_seconds(grant.access_expires_at.view());
  // An expiry of 1970-01-01T00:01:40Z is 100 seconds: an exp of 100 passes and 101 fails. An
  // expiry that does not parse is an empty optional, which never equals a present exp.
  if (const std::optional<std::int64_t> exp = token_exp_claim(token)) return expiry == exp;
  return !expiry;
}

bool session_file_consistent(const cloud::SessionFile& file) {
  if (file.refresh.empty()) return false;
  // A record without a native part must be version 1, so a version 2 record that lacks one fails
  // here.
  if (!file.native) return file.v == 1;
  return file.v == 2 && native_part_consistent(file, *file.native);
}

// started_at_s is unsigned, so it is never below zero.
bool rotation_consistent(const cloud::NativeShellSession& native, const cloud::NativeRotation& rotation) {
  return rotation_body_matches(rotation) && request_matches(native, rotation.request);
}

bool revocation_consistent(const cloud::NativeShellSession& native, const cloud::NativeRevocation& revocation,
                           bool principal_pending) {
  return principal_pending && revocation_body_matches(revocation) && request_matches(native, revocation.request);
}

bool rotation_body_matches(const cloud::NativeRotation& rotation) {
  return body_matches(rotation.request, rotation.body);
}

bool revocation_body_matches(const cloud::NativeRevocation& revocation) {
  return body_matches(revocation.request, revocation.body);
}

}  // namespace vorn::desktop::session
