// The session manager as start-up builds it from the files of its device store.

#include <optional>
#include <utility>

#include <vorn/version.hpp>

#include "device/device_pin.hpp"
#include "log/log.hpp"
#include "session/install_file.hpp"
#include "session/markers.hpp"
#include "session/persistence.hpp"
#include "session/record_checks.hpp"
#include "session/session_manager.hpp"

namespace vorn::desktop::session {
namespace {

constexpr std::string_view kSessionFileName = "session.bin";

struct LoadedSession {
  std::optional<cloud::SessionFile> session;
  bool unreadable = false;
};

// session.bin as construction takes it: read, parsed and checked, or left out with
// its warning. The bytes read are wiped with their buffer.
LoadedSession load_session_file(const std::filesystem::path& home) {
  const device::SecretRead read = device::read_secret_store_file(home, kSessionFileName, false);
  if (read && !*read) return {};
  if (!read) {
    log::warn(kLogTarget, "cannot read the session file: {}; Events principal is unknown", read.error().message);
    return {std::nullopt, true};
  }
  auto record = cloud::SessionFile::deserialize((*read)->view());
  if (!record) {
    log::warn(kLogTarget, "session file unreadable; Events principal is unknown");
    return {std::nullopt, true};
  }
  if (!session_file_consistent(*record)) {
    log::warn(kLogTarget, "session file has unsupported version {}; ignoring it", record->v);
    return {std::nullopt, true};  // the record's secrets are wiped as it goes
  }
  return {std::move(*record), false};
}

// Whether a later sign-out fenced the loaded session out: its install fence is no
// longer the one of auth-install.bin, or it carries the mark of a local sign-out.
bool fenced_out(const std::filesystem::path& home, const cloud::SessionFile& session) {
  if (!session.native) return session.principal_pending;
  const InstallFileRead read = read_install_file(home);
  if (!read || !*read || !install_file_matches_fence(**read, session.native->fence)) return true;
  return session.principal_pending;
}

// Whether cli-logout-signout.bin is in force: only beside a loaded session; without
// one it is stale and removed.
bool cli_marker_in_force(const std::filesystem::path& home, bool has_session) {
  const device::SecretRead read = device::read_secret_store_file(home, kCliLogoutMarkerFileName, false);
  if (read && !*read) return false;
  if (has_session) return true;
  (void)remove_marker(home, kCliLogoutMarkerFileName);
  return false;
}

// Whether daemon-logout-owed.bin makes the daemon's sign-out owed; written when
// `request` asks for a sign-out and there is none, removed when a settled session
// makes it stale.
bool daemon_marker_owed(const device::SecretStore& store, bool has_session, bool request) {
  const device::SecretRead read = device::read_secret_store_file(store.folder, kDaemonLogoutMarkerFileName, false);
  if (read && !*read) {
    if (request) persist_daemon_logout_marker(store);
    return false;
  }
  if (!read) {
    log::warn(kLogTarget, "cannot read the daemon logout marker: {}; treating it as owed", read.error().message);
  } else if ((*read)->view() != kMarkerContent) {
    log::warn(kLogTarget, "daemon logout marker damaged; treating the logout as owed");
  }
  if (!has_session || request) return true;
  log::warn(kLogTarget, "ignoring a stale daemon logout marker: a settled session is signed in");
  (void)remove_daemon_logout_marker(store.folder);
  return false;
}

}  // namespace

std::shared_ptr<SessionManager> SessionManager::create(std::filesystem::path home,
                                                       std::shared_ptr<device::PrivateFileOps> ops,
                                                       std::string_view origin, boost::asio::any_io_executor blocking,
                                                       std::optional<std::filesystem::path> daemon_device_folder) {
  Parts parts;
  parts.home = std::move(home);
  parts.daemon_device_folder = std::move(daemon_device_folder);
  parts.secret_store = device::SecretStore{parts.home, std::move(ops)};
  auto client = std::make_shared<cloud::CloudClient>(origin, std::move(blocking));
  parts.base_url = client->base();
  parts.user_agent = client->user_agent();
  parts.app_version = std::string(kVersion);
  parts.cloud_client = std::move(client);

  LoadedSession loaded = load_session_file(parts.home);
  const bool has_session = loaded.session.has_value();
  const bool fenced = has_session && fenced_out(parts.home, *loaded.session);
  const bool cli_owed = cli_marker_in_force(parts.home, has_session);
  const bool request = fenced && !cli_owed;
  const bool marker_owed = daemon_marker_owed(parts.secret_store, has_session, request);
  if (device::PinRead pin = device::read_app_device_pin(parts.home); pin.pin) {
    parts.pinned_device_id = std::move(pin.pin->device_id);
  }

  auto manager = std::make_shared<SessionManager>(std::move(parts));
  manager->cli_logout_signout_owed_.store(cli_owed);
  {
    auto state = manager->lock_state();
    state->session = std::move(loaded.session);
    state->session_unreadable = loaded.unreadable;
    state->signout_owed = fenced;
    state->fenced_at_start = fenced;
    state->signout_requested = request;
    state->daemon_logout_owed = request || marker_owed || loaded.unreadable;
  }
  return manager;
}

}  // namespace vorn::desktop::session
