#pragma once

// The grant and identity records of the native authentication protocol. The same
// text travels in the account service's replies, in the session file and in the
// hand-over to the daemon, so one reader and one writer serve all three.
//
// Readers take objects only, match keys exactly, refuse an unknown key (naming it
// and the accepted ones; only WorkspaceRef skips it), a repeated key even with an
// equal value, a wrong JSON type and, at the closing brace, the first missing
// required key. Each text is checked by its rule as it is read. A failed read
// returns no partial record: every text read so far lives in a secret buffer of the
// record being built and is wiped with it. Readers check nothing across fields.
//
// Writers are compact, in the declared key order, and do not validate: a record's
// values come from a reader or from the code that builds it.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "json/error.hpp"
#include "json/pull_reader.hpp"

namespace vorn::desktop::cloud {

using ReadError = json::RecordParseError;

enum class NativeAudience { Shell, Daemon };  // "vorn-shell", "vorn-daemon"
enum class NativePlatform { Windows, Linux };  // "windows", "linux"

[[nodiscard]] Result<NativeAudience, ReadError> deserialize_audience(json::PullReader& reader);
[[nodiscard]] Result<NativePlatform, ReadError> deserialize_platform(json::PullReader& reader);

struct NativeAccountRef {
  SecretText id;     // UUID
  SecretText email;  // e-mail address

  [[nodiscard]] static Result<NativeAccountRef, ReadError> deserialize(json::PullReader& reader);
  friend bool operator==(const NativeAccountRef&, const NativeAccountRef&) = default;
};

struct NativeWorkspaceRef {
  SecretText id;    // UUID
  SecretText name;  // display name

  [[nodiscard]] static Result<NativeWorkspaceRef, ReadError> deserialize(json::PullReader& reader);
  friend bool operator==(const NativeWorkspaceRef&, const NativeWorkspaceRef&) = default;
};

struct NativeGrant {
  SecretText grant_id;  // UUID
  NativeAudience audience = NativeAudience::Shell;
  NativeAccountRef account;
  NativeWorkspaceRef workspace;
  SecretText install_id;          // UUID
  SecretText device_id;           // base32 id
  SecretText sign_pub;            // key44
  SecretText access;              // 1 to 8192 characters
  SecretText refresh;             // secret43
  SecretText access_expires_at;   // UTC time
  SecretText refresh_expires_at;  // UTC time

  [[nodiscard]] static Result<NativeGrant, ReadError> deserialize(json::PullReader& reader);
  void serialize(SecretBytes& out) const;
  friend bool operator==(const NativeGrant&, const NativeGrant&) = default;
};

// Null (no grant) or one grant object.
[[nodiscard]] Result<std::optional<NativeGrant>, ReadError> read_optional_grant(json::PullReader& reader);

struct NativeTargetDevice {
  SecretText device_id;  // base32 id
  SecretText sign_pub;   // key44 (Ed25519)
  SecretText kx_pub;     // key44 (X25519)
  SecretText hw_hash;    // hex64
  NativePlatform platform = NativePlatform::Linux;
  SecretText app_version;  // 1 to 64 printable ASCII bytes
  bool kx_guard = false;   // absent reads false; written only when true

  [[nodiscard]] static Result<NativeTargetDevice, ReadError> deserialize(json::PullReader& reader);
  friend bool operator==(const NativeTargetDevice&, const NativeTargetDevice&) = default;
};

struct NativeAuthFence {
  SecretText install_id;       // UUID
  SecretText authority_epoch;  // UUID

  [[nodiscard]] static Result<NativeAuthFence, ReadError> deserialize(json::PullReader& reader);
  void serialize(SecretBytes& out) const;
  friend bool operator==(const NativeAuthFence&, const NativeAuthFence&) = default;
};

struct ShellPairKey {
  SecretText transaction_id;
  SecretText redemption_id;
  SecretText install_id;
  SecretText commit_id;
  SecretText shell_grant_id;
  SecretText daemon_grant_id;  // all UUIDs

  [[nodiscard]] static Result<ShellPairKey, ReadError> deserialize(json::PullReader& reader);
  void serialize(SecretBytes& out) const;
  friend bool operator==(const ShellPairKey&, const ShellPairKey&) = default;
};

// The session's workspace: nothing secret, no value rule, unknown keys skipped.
struct WorkspaceRef {
  std::string id;
  std::optional<std::string> name;

  // Null (no workspace) or one object.
  [[nodiscard]] static Result<std::optional<WorkspaceRef>, ReadError> deserialize(json::PullReader& reader);
  void serialize(SecretBytes& out) const;
  friend bool operator==(const WorkspaceRef&, const WorkspaceRef&) = default;
};

struct Handover {
  SecretText op_id;  // UUID
  std::optional<NativeGrant> grant;

  // Null (no hand-over) or one object.
  [[nodiscard]] static Result<std::optional<Handover>, ReadError> deserialize(json::PullReader& reader);
  void serialize(SecretBytes& out) const;
  friend bool operator==(const Handover&, const Handover&) = default;
};

// "audience":"vorn-shell"
void write_audience_field(SecretBytes& out, NativeAudience audience);
// "<key>":{...}; the key is "target" in the session and "device" in the create request.
void write_target_device_field(SecretBytes& out, std::string_view key, const NativeTargetDevice& device);
// "handover":{...}, or "handover":null without one.
void write_handover_field(SecretBytes& out, const std::optional<Handover>& handover);

inline constexpr std::array<std::string_view, 7> kTargetDeviceKeys = {
    "device_id", "sign_pub", "kx_pub", "hw_hash", "platform", "app_version", "kx_guard"};
// The position of a NativeTargetDevice key (device_id 0 to kx_guard 6), or the unknown
// key's error naming the seven accepted ones.
[[nodiscard]] Result<std::size_t> match_target_device_field(std::string_view key);

}  // namespace vorn::desktop::cloud
