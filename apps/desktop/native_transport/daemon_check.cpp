/*
 * Captures which daemon process is running and later proves that it is still the same one. A
 * snapshot takes its identity from the supervisor's own child or from an adopted daemon, and reads
 * home and credential epoch under the same hold of the state lock. The re-check compares all of
 * these with the present and passes its lock on to the caller. Session exchanges enter through the
 * last function, which also ties the daemon's home to the session manager's device folder.
 */
#include "native_transport/daemon_check.hpp"

#include <utility>
#include <vector>

#include "native_transport/session_manager.hpp"

namespace vorn::desktop::native_transport {
namespace {

// Iterating a path gives an empty last part for a trailing separator; dropping it makes "/a/b/"
// and "/a/b" both yield "/", "a", "b".
std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> parts;
  for (const auto& part : path) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// Needs `state.child` to be set and the state lock held by the caller.
Result<peer::SharedPeer, std::string_view> own_child_identity(const daemon::SupervisorState& state) {
  const daemon::TrackedChild& child = *state.child;
  // An exit state that cannot be read counts as an exit.
  const auto exited = child.process.exited();
  if (!exited || *exited) return fail(kNativeChildChanged);
  if (!state.status.base_url || *state.status.base_url != child.base_url) return fail(kNativeChildChanged);
  // Identification consumes a duplicate, so the tracked child keeps its own handle.
  auto handle = child.process.duplicate_handle();
  if (!handle) return fail(kNativeChildUnavailable);
  auto identified = peer::PeerProcess::identify(std::move(*handle), static_cast<std::uint32_t>(child.process.pid()),
                                                peer::check_window_deadline());
  if (!identified) return fail(kNativeChildUnavailable);
  return std::make_shared<peer::PeerHolder>(std::move(*identified));
}

}  // namespace

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) { return components(a) == components(b); }

Result<NativeChildSnapshot, std::string_view> check_native_child(daemon::Supervisor& supervisor) {
  auto state = supervisor.lock_state();
  if (state->status.state != daemon::DaemonState::running) return fail(kNativeDaemonUnavailable);
  peer::SharedPeer identity;
  if (state->child) {
    identity = VORN_TRY(own_child_identity(*state));
  } else {
    if (!state->adopted) return fail(kNativeDaemonUnavailable);
    auto adopted = state->adopted->identity();
    if (!adopted) return fail(kNativeDaemonChanged);
    identity = std::move(*adopted);
  }
  return NativeChildSnapshot{supervisor.home(), std::move(identity), state->credential_epoch};
}

Result<SupervisorStateGuard, std::string_view> check_native_daemon(daemon::Supervisor& supervisor,
                                                                   const NativeChildSnapshot& snapshot) {
  auto state = supervisor.lock_state();
  if (state->status.state != daemon::DaemonState::running || state->credential_epoch != snapshot.epoch) {
    return fail(kNativeChildChanged);
  }
  if (!same_path(supervisor.home(), snapshot.home)) return fail(kNativeChildChanged);
  const daemon::DaemonStatus status = state->status;
  if (!supervisor.check_trust(*state, status.base_url.value_or(""), status.pid.value_or(0))) {
    return fail(kNativeDaemonChanged);
  }
  // A snapshot without an identity fails here instead of passing unchecked.
  if (!snapshot.daemon || !snapshot.daemon->verify(peer::check_window_deadline())) return fail(kNativeChildChanged);
  return state;
}

Result<NativeChildSnapshot, NativeErrorCode> native_child_for_session(const fw::SharedObjects& objects) {
  const auto supervisor = objects.get<daemon::Supervisor>();
  if (!supervisor) return fail(NativeErrorCode::Unavailable);
  auto snapshot = check_native_child(*supervisor);
  if (!snapshot) return fail(NativeErrorCode::Unavailable);
  const auto session = objects.get<SessionManager>();
  if (!session) return fail(NativeErrorCode::Unavailable);
  // A home "/h" needs the device folder "/h/device"; this mismatch is the one failure not reduced
  // to `Unavailable`.
  if (!same_path(snapshot->home / "device", session->device_folder())) return fail(NativeErrorCode::DeviceKeyConflict);
  return std::move(*snapshot);
}

}  // namespace vorn::desktop::native_transport
