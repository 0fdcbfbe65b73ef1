#pragma once

// The supervised daemon as a native exchange relies on it: a snapshot taken before
// pairing (the home, the daemon process's verified identity, the credential epoch)
// and the re-check against it after every step, so that a daemon restarted,
// replaced or moved to another home in between makes the exchange fail instead of
// reaching another daemon. The reasons are never shown or logged; callers reduce
// them to their own failures. (The lock "supervisor state" is never found poisoned:
// its poisoning ends the program.)

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/named_lock.hpp"
#include "common/result.hpp"
#include "daemon/supervisor.hpp"
#include "framework/shared_objects.hpp"
#include "native_transport/error_code.hpp"
#include "peer/peer_process.hpp"

namespace vorn::desktop::native_transport {

inline constexpr std::string_view kNativeDaemonUnavailable = "native daemon unavailable";
inline constexpr std::string_view kNativeDaemonChanged = "native daemon changed";
inline constexpr std::string_view kNativeChildUnavailable = "native child unavailable";
inline constexpr std::string_view kNativeChildChanged = "native child changed";

struct NativeChildSnapshot {
  std::filesystem::path home;
  peer::SharedPeer daemon;  // the own child's identity, or the adopted daemon's
  std::uint64_t epoch = 0;
};

using SupervisorStateGuard = NamedLock<daemon::SupervisorState>::Guard;

// Whether two paths name the same components (separators and a trailing separator
// do not count).
[[nodiscard]] bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The snapshot of the running daemon, taken under "supervisor state".
[[nodiscard]] Result<NativeChildSnapshot, std::string_view> check_native_child(daemon::Supervisor& supervisor);

// The daemon is still the snapshot's: running under the same credential epoch and
// home, trusted, and its process unchanged (a failed process check fails every
// later check of the snapshot). Returns with "supervisor state" held, for the one
// synchronous step that must not race with a daemon change.
[[nodiscard]] Result<SupervisorStateGuard, std::string_view> check_native_daemon(daemon::Supervisor& supervisor,
                                                                                 const NativeChildSnapshot& snapshot);

// The snapshot for a session exchange: the daemon must work on the session
// manager's home (its device folder is the daemon's home joined with "device").
[[nodiscard]] Result<NativeChildSnapshot, NativeErrorCode> native_child_for_session(const fw::SharedObjects& objects);

}  // namespace vorn::desktop::native_transport
