#pragma once

// The acceptance of a team ownership transfer at the daemon. The daemon keeps an
// accepted transfer's result under an idempotency key derived from the token alone
// until it is told to forget it, so a run that failed after the acceptance (the
// recovery file not written, say) is finished by the next run with the same token
// instead of accepting twice. The token and the workspace's new recovery code live
// in secret buffers; every daemon reply is wiped once read.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_client.hpp"
#include "cloud/cloud_error.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"
#include "daemon/supervisor.hpp"
#include "framework/app.hpp"

namespace vorn::desktop::account {

inline constexpr std::string_view kOwnershipAcceptPath = "/v1/team/ownership-transfers/accept";
inline constexpr std::string_view kAcceptanceFailedCode = "team.ownership_acceptance_failed";
inline constexpr std::string_view kOwnershipConflictCode = "ownership.conflict";
inline constexpr std::string_view kOwnershipRejected = "the daemon rejected ownership acceptance";
inline constexpr std::string_view kWorkspaceChangedCode = "workspace.changed";
inline constexpr std::string_view kWorkspaceChanged = "the current workspace changed before ownership acceptance";

// 43 characters of the base64url alphabet, no padding.
[[nodiscard]] bool is_transfer_token(std::string_view token);
// 36 characters, "-" after the 8th, 13th, 18th and 23rd, lower-case hexadecimal
// digits elsewhere; any version and variant.
[[nodiscard]] bool is_lower_uuid(std::string_view id);

// A version-4 UUID text from the first 16 bytes of SHA-256 over the fixed label,
// a zero byte and the token.
[[nodiscard]] std::string derive_acceptance_idempotency_key(std::string_view token);

// The daemon's accepted transfer: the workspace, its new owner and the workspace's
// new recovery code.
struct AcceptanceReply {
  std::string workspace_id;
  std::string owner_user_id;
  SecretText recovery_code;
};

// The reply strictly read: exactly the three members (object, or array in member
// order), ids lower-case UUIDs, a canonical recovery code, only white space after.
// Nothing for any other body; what was read of the code is wiped.
[[nodiscard]] std::optional<AcceptanceReply> read_acceptance_reply(std::string_view body);

// The daemon's "error" text of an error body ({"error": …} or its one-element
// array form) when it is one of the codes the desktop tells apart; else nothing.
[[nodiscard]] std::optional<std::string_view> known_daemon_error_code(std::string_view body);

// The POST body {"expected_workspace_id":…,"token":…}, written straight into
// secret bytes.
[[nodiscard]] SecretBytes acceptance_body(std::string_view expected_workspace_id, std::string_view token);

// The request of `method` on the acceptance path with the one header
// "idempotency-key" and, when given, the secret body.
[[nodiscard]] api::ApiRequest ownership_acceptance_request(std::string_view method, std::string_view key,
                                                           std::optional<SecretBytes> body);

// The daemon every request of one acceptance goes to: one connection throughout.
struct OwnershipDaemon {
  const api::ApiClient& client;
  daemon::Supervisor& supervisor;
  daemon::DaemonConnection connection;
};

// What a GET of the pending acceptance found.
struct Fetched {
  enum class Kind { reply, nothing_pending, conflict } kind = Kind::nothing_pending;
  std::optional<AcceptanceReply> reply;
};

[[nodiscard]] boost::asio::awaitable<Result<Fetched, cloud::CloudError>> fetch_ownership_acceptance(
    OwnershipDaemon& daemon, std::string key);
[[nodiscard]] boost::asio::awaitable<Result<AcceptanceReply, cloud::CloudError>> accept_ownership_daemon(
    OwnershipDaemon& daemon, std::string key, SecretBytes body);
[[nodiscard]] boost::asio::awaitable<Result<void, cloud::CloudError>> clear_ownership_acceptance(
    OwnershipDaemon& daemon, std::string key);

// What the command answers of an acceptance.
struct Acceptance {
  std::string workspace_id;
  std::string owner_user_id;
};

// The acceptance after the dialog, for a caller that holds the session manager's
// `cycle_lock`: the vault delivered, the workspace checked on the daemon and in
// the session, the transfer fetched or accepted, the code saved in `chosen`, the
// pending result cleared. A second conflict is withdrawn and answered as the
// daemon's rejection: nothing was accepted.
[[nodiscard]] boost::asio::awaitable<Result<Acceptance, cloud::CloudError>> accept_team_ownership(
    fw::AppHandle app, const SecretText& token, std::string expected_workspace_id, std::filesystem::path chosen);

}  // namespace vorn::desktop::account
