#pragma once

// The account session as the front end sees it: one record, the reply of
// `session_state` and the payload of "session:changed", written as compact JSON
// with its members in a fixed order.

#include <optional>
#include <string>
#include <string_view>

#include "cloud/native_records.hpp"
#include "session/handover_state.hpp"
#include "session/sync_vault.hpp"

namespace vorn::desktop::session {

inline constexpr std::string_view kSessionChangedEvent = "session:changed";

enum class SessionState : std::uint8_t { signed_out, active, suspended };
// Browser: the session has a native part; password: it has none.
enum class SessionKind : std::uint8_t { browser, password };

struct SessionStatus {
  SessionState state = SessionState::signed_out;
  std::optional<std::string> device_id;
  std::optional<std::string> sign_pub;  // padded standard base64, 44 characters
  std::optional<cloud::WorkspaceRef> workspace;
  std::optional<std::string> email;
  std::optional<SessionKind> session_kind;
  bool online = false;
  std::optional<std::string> last_refresh_at;
  std::optional<std::string> last_error;
  bool checked = true;
  SyncVaultStatus sync_vault;
  // None: the daemon side's defaults (session "none", nothing known).
  std::optional<DaemonHandoverState> daemon;
  HandoverBlocker handover_blocker = HandoverBlocker::None;
  std::string cloud_url;
};

// {"state","device_id","sign_pub","workspace","email","session_kind","online",
// "last_refresh_at","last_error","checked","sync_vault","daemon","handover_blocker",
// "cloud_url"}, in this order, null for what is absent.
[[nodiscard]] std::string serialize_session_status(const SessionStatus& status);
// What a publication compares: [state, workspace, email, daemon, sync_vault,
// last_error, session_kind, checked] in their JSON forms.
[[nodiscard]] std::string session_change_key(const SessionStatus& status);

}  // namespace vorn::desktop::session
