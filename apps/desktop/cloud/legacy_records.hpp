#pragma once

// The records nested in a version 1 sign-in journal (auth-pending.bin), read once by
// the session manager's migration and written nowhere. Each reader yields none for
// JSON null, refuses any other non-object ("invalid type"), a repeated key even with
// an equal value and the first missing required key; it checks each value as it is
// read ("invalid native wire value") and wipes every text and grant read for the
// record before it returns an error. The two set rules fail with "invalid native
// grant set"; apart from them nothing is compared across members or records.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "cloud/native_records.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"
#include "json/pull_reader.hpp"

namespace vorn::desktop::cloud {

inline constexpr std::string_view kInvalidGrantSet = "invalid native grant set";

// Single-value enumerations: "vorn-native-auth/v1", "staged", "committed".
enum class LegacyProtocolTag { V1 };
enum class StagedStatus { Staged };
enum class CommittedStatus { Committed };

[[nodiscard]] Result<LegacyProtocolTag, ReadError> read_legacy_protocol_tag(json::PullReader& reader);
[[nodiscard]] Result<StagedStatus, ReadError> read_staged_status(json::PullReader& reader);
[[nodiscard]] Result<CommittedStatus, ReadError> read_committed_status(json::PullReader& reader);

// One "vorn-daemon" grant, or a "vorn-shell" grant then a "vorn-daemon" grant with
// different grant ids and tokens and the same account, workspace, installation,
// device and signing key (expiry times are not compared).
[[nodiscard]] Result<std::vector<NativeGrant>, ReadError> read_native_grant_set(json::PullReader& reader);
// One or two UUIDs, two only when they differ; order kept.
[[nodiscard]] Result<std::vector<SecretText>, ReadError> read_native_grant_id_set(json::PullReader& reader);

// Unknown keys skipped.
struct LegacyCreateReply {
  SecretText transaction_id;    // UUID
  SecretText transaction_code;  // secret43, as text

  [[nodiscard]] static Result<std::optional<LegacyCreateReply>, ReadError> deserialize(json::PullReader& reader);
};

// The version 1 redeem reply; unknown keys refused.
struct NativeRedeemReply {
  LegacyProtocolTag protocol = LegacyProtocolTag::V1;
  SecretText transaction_id;  // UUID
  SecretText redemption_id;   // UUID
  StagedStatus status = StagedStatus::Staged;
  SecretText install_expires_at;  // UTC time
  std::vector<NativeGrant> grants;

  [[nodiscard]] static Result<std::optional<NativeRedeemReply>, ReadError> deserialize(json::PullReader& reader);
};

// The commit body the desktop prepared; unknown keys refused.
struct NativeCommitRequest {
  SecretText transaction_id;    // UUID
  SecretText install_id;        // UUID
  SecretText device_id;         // base32 id
  SecretText transaction_code;  // secret43
  SecretText redemption_id;     // UUID
  SecretText commit_id;         // UUID
  std::vector<SecretText> grant_ids;

  [[nodiscard]] static Result<std::optional<NativeCommitRequest>, ReadError> deserialize(json::PullReader& reader);
};

// The commit receipt; unknown keys refused.
struct NativeCommitReply {
  SecretText transaction_id;  // UUID
  SecretText commit_id;       // UUID
  CommittedStatus status = CommittedStatus::Committed;
  SecretText committed_at;  // UTC time
  std::vector<SecretText> grant_ids;

  [[nodiscard]] static Result<std::optional<NativeCommitReply>, ReadError> deserialize(json::PullReader& reader);
};

// Both members optional; unknown keys skipped.
struct LegacyPair {
  std::optional<NativeCommitRequest> commit;
  std::optional<NativeCommitReply> receipt;
};

[[nodiscard]] Result<std::optional<LegacyPair>, ReadError> read_legacy_pair(json::PullReader& reader);

// True when the two-entry `list` holds `first` then `second`, each compared by length,
// then byte for byte. A list of another size is never equal.
[[nodiscard]] bool grant_id_pair_equal(std::span<const SecretText> list, const SecretText& first,
                                       const SecretText& second);

// Copies owned by the caller, independent of the journal's records.
struct AdoptedPairParts {
  NativeGrant grant;
  SecretText transaction_id;
  SecretText transaction_code;
};

[[nodiscard]] AdoptedPairParts adopted_pair_parts(const NativeGrant& shell_grant, const LegacyCreateReply& create_reply);

}  // namespace vorn::desktop::cloud
