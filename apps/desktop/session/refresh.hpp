#pragma once

// The device-signed refresh of a native session. The rotation (the request and the
// exact body to send) is stored before any byte goes out, so an attempt that is
// interrupted, by the network or by a restart, is resumed with the same rotation id
// and body instead of burning the grant; it can be resumed for 86399 s. After the
// reply everything is checked again against the snapshot taken before the request,
// since the session may have changed while it was on the network.
//
// The caller holds `operations` for the whole refresh; here "Events identity
// barrier" then "session state" are taken, and both are released before the
// request and before the principal notification.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>

#include "cloud/native_records.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"
#include "native_transport/error_code.hpp"
#include "session/session_manager.hpp"

namespace vorn::desktop::session {

inline constexpr unsigned kRefreshAttemptLimit = 2;
// The last second since its start at which a stored rotation may be sent again.
inline constexpr std::uint64_t kRotationResumeLimitS = 86399;

// What names a native grant, compared after the request to see that the session
// still holds the grant that was refreshed.
struct GrantIdentity {
  SecretText grant_id;
  cloud::NativeAudience audience = cloud::NativeAudience::Shell;
  SecretText install_id;
  SecretText device_id;
  cloud::NativeAccountRef account;
  cloud::NativeWorkspaceRef workspace;

  [[nodiscard]] static GrantIdentity of(const cloud::NativeGrant& grant);
  friend bool operator==(const GrantIdentity&, const GrantIdentity&) = default;
};

// One refresh, owned by it while it runs.
struct RefreshRequestState {
  SessionManager& manager;
  GrantIdentity grant;
  cloud::NativeAuthFence fence;
  // Refresh even while the native session's publication is pending.
  bool allow_publication = false;
  unsigned attempts = 0;
};

// Under "session state": the state of a refresh of the loaded native session; none
// without one.
[[nodiscard]] std::optional<RefreshRequestState> prepare_refresh(SessionManager& manager, bool allow_publication);

// Ok once a refreshed grant is stored (its access token may have expired already),
// or the code: "auth.native.unauthorized" (signed out or owed, no native session, a
// fence that does not match, a rotation too old, or the service's refusal, which
// records a local sign-out), "auth.native.invalid_proof" (the session changed
// underneath, or a stored rotation that does not match its body), "auth.native.busy"
// (a revocation or a publication in progress), "auth.native.unavailable" (storage,
// random source, device identity, network, or the attempts used up), or another
// refusal of the service unchanged. A stored rotation stays on every failure.
[[nodiscard]] boost::asio::awaitable<Result<void, native_transport::NativeErrorCode>> refresh_session(
    RefreshRequestState& state);

}  // namespace vorn::desktop::session
