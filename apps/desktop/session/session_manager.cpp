#include "session/session_manager.hpp"

#include <utility>

#include "daemon/clock.hpp"
#include "session/install_file.hpp"

namespace vorn::desktop::session {

namespace {

inline constexpr std::string_view kUnavailable = "session operation unavailable";

}  // namespace

SessionManager::SessionManager(Parts parts) : parts_(std::move(parts)), task_wake_(daemon::supervision_sleep) {
  identity_.emplace_back(true);
}

Result<void, std::string> SessionManager::set_workspace_reconciler(WorkspaceReconciler reconciler) {
  if (!workspace_reconciler_.set(std::move(reconciler))) return fail(std::string(kReconcilerConfigured));
  return {};
}

events::EventsPrincipal SessionManager::events_principal() {
  // No session is held yet.
  [[maybe_unused]] auto state = lock_state();
  return events::PrincipalSignedOut{};
}

Result<void, std::string> SessionManager::install_events_transition(events::TransitionCallback callback) {
  if (!principal_listener_.set(std::move(callback))) return fail(std::string(events::kTransitionInstalled));
  return {};
}

std::filesystem::path SessionManager::device_folder() const {
  return parts_.daemon_device_folder.value_or(parts_.home);
}

Result<void, std::string> SessionManager::clear_never_registered(native_transport::SessionFileContext& /*files*/) {
  return fail(std::string(kUnavailable));
}

Result<std::optional<native_transport::NativeInstallFile>, std::string> SessionManager::read_install_file(
    const std::filesystem::path& folder) {
  InstallFileRead read = session::read_install_file(folder);
  if (!read) return fail(std::string(kInstallFileDamaged));
  return std::move(*read);
}

Result<native_transport::InstallWrite, native_transport::NativeErrorCode> SessionManager::write_install_file(
    native_transport::SessionFileContext& files, const native_transport::NativeInstallFile& /*record*/,
    bool /*create_only*/) {
  files.failed = true;
  return fail(native_transport::NativeErrorCode::Unavailable);
}

Result<std::string, std::string> SessionManager::session_random_uuid() { return fail(std::string(kUnavailable)); }

boost::asio::awaitable<std::optional<native_transport::DaemonSessionStatus>> SessionManager::read_daemon_session_state(
    const api::ApiClient& /*client*/, daemon::Supervisor& /*supervisor*/,
    const daemon::DaemonConnection& /*connection*/) {
  co_return std::nullopt;
}

boost::asio::awaitable<Result<void, std::string>> SessionManager::record_cli_logout_signout() {
  co_return fail(std::string(kUnavailable));
}

void SessionManager::publish_status() {}

}  // namespace vorn::desktop::session
