#pragma once

// The JSON text form of the stored session record (session.bin) and of its native
// part. Writers are compact, in the declared key order, and fail only for lack of
// memory; their output holds secrets and lives in the caller's secret buffer. A read
// yields a whole record or an error: every token read before a failure lives in a
// secret buffer of the record being built and is wiped with it. Whether the record's
// version and native part agree is for the session manager to judge.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/native_records.hpp"
#include "cloud/native_refresh.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"
#include "json/pull_reader.hpp"

namespace vorn::desktop::cloud {

// The desktop's native session. Every key is written; unknown keys are refused.
struct NativeShellSession {
  NativeAuthFence fence;
  ShellPairKey pair;
  NativeTargetDevice target;
  SecretText original_workspace;  // UUID
  NativeGrant grant;
  bool publication_pending = false;
  std::optional<NativeRotation> rotation;
  std::optional<NativeRevocation> revocation;

  // Null (none) or one object.
  [[nodiscard]] static Result<std::optional<NativeShellSession>, ReadError> deserialize(json::PullReader& reader);
  void serialize(SecretBytes& out) const;
  friend bool operator==(const NativeShellSession&, const NativeShellSession&) = default;
};

// The session record. Unknown keys are skipped; absent optional values read as none,
// absent flags as false; v, refresh and signed_in_at are required.
struct SessionFile {
  std::uint8_t v = 0;  // 1 without a native part, 2 with one
  std::optional<NativeShellSession> native;
  std::optional<std::string> email;
  SecretText refresh;
  std::optional<SecretText> access;
  std::optional<std::int64_t> access_exp;
  std::optional<WorkspaceRef> workspace;
  std::string signed_in_at;
  std::optional<SecretText> daemon_refresh;
  std::optional<std::string> suspended_at;
  bool workspace_rebind_pending = false;
  bool workspace_switch_pending = false;
  std::optional<std::string> principal_user_id;
  bool principal_pending = false;
  std::optional<Handover> handover;

  // One object with only white space after it.
  [[nodiscard]] static Result<SessionFile, ReadError> deserialize(std::string_view text);
  [[nodiscard]] SecretBytes serialize() const;
  friend bool operator==(const SessionFile&, const SessionFile&) = default;
};

// "v":<decimal>, for every stored record that carries a version.
void serialize_version_field(SecretBytes& out, std::uint8_t v);
// "workspace":{...}, or "workspace":null without one.
void serialize_workspace_field(SecretBytes& out, const std::optional<WorkspaceRef>& workspace);

}  // namespace vorn::desktop::cloud
