#pragma once

// One consistent native session record, for the tests of the session code: a v 2
// record whose shell grant, fence, pair and target agree with each other and with
// the grant's access token. The token is "h." + the base64url JSON claims + ".s",
// so a test can change one claim and build the token again. A test changes one
// thing of the record and expects the checks to see exactly that.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "cloud/session_file.hpp"
#include "device/device_keys.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace vorn::desktop::test {

inline constexpr std::string_view kSessionAccountId = "4c5d6e7f-8091-4cad-9e2f-3a4b5c6d7e8f";
inline constexpr std::string_view kSessionEmail = "ann@example.com";
inline constexpr std::string_view kSessionWorkspaceId = "1f2e3d4c-5b6a-4978-8a9b-0c1d2e3f4a5b";
inline constexpr std::string_view kSessionInstallId = "0b9e5d1c-2f43-4a8e-9c71-5d2e8f3a6b10";
inline constexpr std::string_view kSessionShellGrantId = "6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
inline constexpr std::string_view kSessionDaemonGrantId = "7b2c3d4e-5f6a-4b7c-9d8e-0f1a2b3c4d5e";
inline constexpr std::string_view kSessionRefresh = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
// 2024-02-29T12:00:00Z: the token's "exp" and the grant's access_expires_at.
inline constexpr std::int64_t kSessionExp = 1709208000;
inline constexpr std::string_view kSessionAccessExpiresAt = "2024-02-29T12:00:00.000Z";

// The device the session was granted to.
struct SessionDevice {
  std::string device_id;
  std::string sign_pub;  // 44 characters of padded standard base64
  std::string kx_pub = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";
  std::string hw_hash = "4635dc6f45246fe97fdaef40ad884bf92bba1dc3db92794e162afa7219c6912f";
};

// "h." + the unpadded base64url of `payload` + ".s".
inline std::string token_with_payload(std::string_view payload) {
  return "h." + device::base64url_unpadded({reinterpret_cast<const unsigned char*>(payload.data()), payload.size()}) +
         ".s";
}
inline std::string access_token(const json::JsonValue& claims) {
  return token_with_payload(json::to_compact_text(claims));
}

// The claims of the shell grant's access token for `device_id`.
inline json::JsonValue shell_claims(std::string_view device_id) {
  return json::JsonObjectBuilder()
      .put("protocol", "vorn-native-auth/v1")
      .put("aud", "vorn-shell")
      .put("install_id", kSessionInstallId)
      .put("grant_id", kSessionShellGrantId)
      .put("sub", kSessionAccountId)
      .put("dev", device_id)
      .put("ws", kSessionWorkspaceId)
      .put("exp", kSessionExp)
      .finish();
}

inline cloud::SessionFile native_session(const SessionDevice& device) {
  const std::string token = access_token(shell_claims(device.device_id));
  cloud::NativeShellSession native;
  native.fence = {SecretText(kSessionInstallId), SecretText("9f8e7d6c-5b4a-4392-8180-7f6e5d4c3b2a")};
  native.pair = {SecretText("11111111-2222-4333-8444-555555555555"),
                 SecretText("22222222-3333-4444-9555-666666666666"),
                 SecretText(kSessionInstallId),
                 SecretText("33333333-4444-4555-a666-777777777777"),
                 SecretText(kSessionShellGrantId),
                 SecretText(kSessionDaemonGrantId)};
  native.target = {SecretText(device.device_id), SecretText(device.sign_pub), SecretText(device.kx_pub),
                   SecretText(device.hw_hash),   cloud::NativePlatform::Linux, SecretText("0.3.21")};
  native.original_workspace = SecretText(kSessionWorkspaceId);
  native.grant.grant_id = SecretText(kSessionShellGrantId);
  native.grant.audience = cloud::NativeAudience::Shell;
  native.grant.account = {SecretText(kSessionAccountId), SecretText(kSessionEmail)};
  native.grant.workspace = {SecretText(kSessionWorkspaceId), SecretText("Team Blue")};
  native.grant.install_id = SecretText(kSessionInstallId);
  native.grant.device_id = SecretText(device.device_id);
  native.grant.sign_pub = SecretText(device.sign_pub);
  native.grant.access = SecretText(token);
  native.grant.refresh = SecretText(kSessionRefresh);
  native.grant.access_expires_at = SecretText(kSessionAccessExpiresAt);
  native.grant.refresh_expires_at = SecretText("2024-03-29T12:00:00.000Z");

  cloud::SessionFile file;
  file.v = 2;
  file.native = std::move(native);
  file.email = std::string(kSessionEmail);
  file.refresh = SecretText(kSessionRefresh);
  file.access = SecretText(token);
  file.access_exp = kSessionExp;
  file.workspace = cloud::WorkspaceRef{std::string(kSessionWorkspaceId), "Team Blue"};
  file.signed_in_at = "2024-02-29T11:00:00Z";
  file.principal_user_id = std::string(kSessionAccountId);
  return file;
}

}  // namespace vorn::desktop::test
