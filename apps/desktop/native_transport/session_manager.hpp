#pragma once

// What the native transport uses of the session manager: its device folder and the
// services that own the session records. The session manager implements this
// interface and registers itself under it among the application's shared objects;
// until it does, the operations that need it fail as if no daemon were usable.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "native_transport/error_code.hpp"

namespace vorn::desktop::api {
class ApiClient;
}
namespace vorn::desktop::daemon {
class Supervisor;
struct DaemonConnection;
}  // namespace vorn::desktop::daemon

namespace vorn::desktop::native_transport {

// The daemon's session status, read from a 200 reply to GET "/v1/licence".
struct DaemonSessionStatus {
  std::string state;
  std::optional<bool> online;  // none: absent or not a boolean
  std::optional<std::string> device_id;
  std::optional<std::string> sign_pub;
  std::optional<std::string> workspace_id;
  std::optional<std::string> account_id;
  bool registered_kx_marker = false;  // the capabilities list holds "registered_kx_marker"
  std::optional<std::uint64_t> logout_seq;
};

// auth-install.bin: which runtime install this desktop's native sessions are bound
// to. Its texts are wiped when released.
struct NativeInstallFile {
  std::uint32_t v = 1;
  SecretText install_id;
  SecretText authority_epoch;
};

// The session manager's file context: where its files live, and whether a write
// through it failed.
struct SessionFileContext {
  std::filesystem::path folder;
  bool failed = false;
};

enum class InstallWrite { Created, AlreadyPresent };

class SessionManager {
 public:
  virtual ~SessionManager() = default;

  // The data home joined with "device", as the set-up step gave it.
  [[nodiscard]] virtual std::filesystem::path device_folder() const = 0;
  // Settles never-registered.bin before an install is bound.
  [[nodiscard]] virtual Result<void, std::string> clear_never_registered(SessionFileContext& files) = 0;
  // auth-install.bin of `folder`; nothing when the file does not exist.
  [[nodiscard]] virtual Result<std::optional<NativeInstallFile>, std::string> read_install_file(
      const std::filesystem::path& folder) = 0;
  // Writes auth-install.bin as a private file; create-only never replaces one that
  // another writer made first. A failure is `Unavailable` and marks `files` failed.
  [[nodiscard]] virtual Result<InstallWrite, NativeErrorCode> write_install_file(SessionFileContext& files,
                                                                                const NativeInstallFile& record,
                                                                                bool create_only) = 0;
  // A random version-4 UUID text.
  [[nodiscard]] virtual Result<std::string, std::string> session_random_uuid() = 0;
  // GET "/v1/licence" through daemon_call over `connection`; nothing for any other
  // reply than 200 and when the call fails.
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<DaemonSessionStatus>> read_daemon_session_state(
      const api::ApiClient& client, daemon::Supervisor& supervisor, const daemon::DaemonConnection& connection) = 0;
  // Settles the sign-out owed after a command-line logout.
  [[nodiscard]] virtual boost::asio::awaitable<Result<void, std::string>> record_cli_logout_signout() = 0;
  // Emits the session status snapshot as session:changed.
  virtual void publish_status() = 0;
};

}  // namespace vorn::desktop::native_transport
