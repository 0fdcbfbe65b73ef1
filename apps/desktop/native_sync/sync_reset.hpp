#pragma once

// The sync reset's readers: the reset intent the page sends with a reset setup, and
// the account service's committed reset status that must match it field by field
// before the daemon is asked to re-initialise the workspace's sync keys.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/account_records.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"
#include "daemon/supervisor.hpp"
#include "events/stream.hpp"
#include "framework/app.hpp"
#include "json/value.hpp"
#include "native_sync/sync_records.hpp"
#include "session/session_manager.hpp"

namespace vorn::desktop::native_sync {

// The identifiers are lower-case version-4 UUIDs kept in wiped buffers.
struct ResetInitIntent {
  SecretText expected_workspace_id;
  SecretText reset_id;
  std::uint64_t sync_generation = 0;
};

// The intent from its JSON text: an object of exactly the three keys, each once, in
// any order, or an array of the three values in declared order; only white space
// after. Any generation that fits 64 bits is read (the caller applies its range).
// On a refusal the identifiers read so far are wiped.
[[nodiscard]] Result<ResetInitIntent> read_reset_intent(std::string_view text);

enum class RestoreRecordKind { warning, override };

// A restore warning or restore override record, exactly its keys and values.
[[nodiscard]] bool validate_restore_record(const json::JsonValue& value, RestoreRecordKind kind);

// The account service's reset status body checked against `intent`: strict JSON,
// exactly its keys, committed with nothing waiting, and a receipt of exactly this
// reset of this workspace moving the generation by one. Gives next_key_version.
[[nodiscard]] Result<std::uint64_t> validate_reset_receipt(std::string_view body, const ResetInitIntent& intent);

inline constexpr std::string_view kResetSetupPath = "/v1/sync/keys/setup";
inline constexpr std::string_view kIdentityUnavailable = "native identity unavailable";
inline constexpr std::string_view kAuthorityChanged = "native sync authority changed";
inline constexpr std::string_view kConnectionChanged = "native sync connection changed";
inline constexpr std::string_view kWorkspaceChanged = "native sync workspace changed";
inline constexpr std::string_view kAuthorizationUnavailable = "native sync authorization unavailable";
inline constexpr std::string_view kNotOwner = "only the current workspace owner can initialize reset sync keys";
inline constexpr std::string_view kReceiptUnavailable = "committed sync reset receipt unavailable";
inline constexpr std::string_view kInvalidResetReply = "invalid native reset initialization reply";
inline constexpr std::string_view kInvalidResetBinding = "invalid native reset initialization binding";
inline constexpr std::string_view kResetNotDone = "native reset initialization did not complete";

// The signed-in principal, the session revision and the daemon generation the sync
// vault was delivered to, pinned for a whole reset flow.
struct SyncAuthority {
  events::PrincipalKnown principal;
  std::uint64_t revision = 0;
  std::uint64_t generation = 0;
  friend bool operator==(const SyncAuthority&, const SyncAuthority&) = default;
};

struct ResetSetupContext {
  daemon::DaemonConnection connection;
  ResetInitIntent intent;
  SyncAuthority authority;
  fw::AppHandle app;
  std::uint64_t next_key_version = 0;
};

// The authority now, for the vault delivered to daemon generation `generation`.
[[nodiscard]] Result<SyncAuthority, std::string> sync_authority_snapshot(session::SessionManager& manager,
                                                                         std::uint64_t generation);
// A new snapshot equal to `saved`, else kAuthorityChanged.
[[nodiscard]] Result<void, std::string> check_sync_authority(session::SessionManager& manager,
                                                             const SyncAuthority& saved);
// The supervisor still on the context's connection, and the authority unchanged.
[[nodiscard]] Result<void, std::string> check_sync_context(const ResetSetupContext& context);
// Some entry names the principal's workspace with the role exactly "owner".
[[nodiscard]] bool is_workspace_owner(const std::vector<cloud::Workspace>& workspaces,
                                      const events::PrincipalKnown& principal);

// The owner check and the committed receipt of `intent`, under `operations`, with
// the vault delivered to the daemon first. Failure: the message.
[[nodiscard]] boost::asio::awaitable<Result<ResetSetupContext, std::string>> prepare_sync_reset(
    fw::AppHandle app, std::shared_ptr<session::SessionManager> manager, ResetInitIntent intent);

// POSTs the file code and the intent to the setup path on the context's connection;
// the daemon's answer must be bound to the intent and the receipt. Failure: the message.
[[nodiscard]] boost::asio::awaitable<Result<SyncKeyState, std::string>> send_reset_init_request(
    const ResetSetupContext& context, const SecretText& file_code);

}  // namespace vorn::desktop::native_sync
