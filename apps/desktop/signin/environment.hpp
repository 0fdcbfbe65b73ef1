#pragma once

// The sign-in's window to the world: the clock, the browser, the machine's name,
// the daemon and the account service. Every step of the sign-in, the hand-over and
// the session task reaches them through this one object, so tests run those steps
// on test time against stand-ins. The application's object and the tests' share
// only this interface; the account-service calls are the device-signed requests of
// the cloud module, answered as they answer.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/native_daemon_grant.hpp"
#include "cloud/native_error.hpp"
#include "cloud/native_records.hpp"
#include "cloud/native_refresh.hpp"
#include "cloud/native_transactions.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"
#include "native_transport/error_code.hpp"
#include "native_transport/native_host.hpp"
#include "native_transport/release_proof.hpp"
#include "native_transport/session_manager.hpp"

namespace vorn::desktop::device {
struct DeviceContext;
}
namespace vorn::desktop::session {
class SessionManager;
}

namespace vorn::desktop::signin {

using PrepareError = native_transport::PreflightFailure;
template <class T>
using NativeCall = boost::asio::awaitable<Result<T, cloud::NativeCallError>>;

class SigninEnvironment {
 public:
  virtual ~SigninEnvironment() = default;

  // 1. Unix time in milliseconds; 0 for a clock before 1970.
  [[nodiscard]] virtual std::int64_t now_ms() = 0;
  // 2. Completes after `ms`; cancelling the awaiting task ends it early.
  [[nodiscard]] virtual boost::asio::awaitable<void> sleep_ms(std::uint64_t ms) = 0;
  // 3. Opens `url` in the user's default browser; true when that failed.
  [[nodiscard]] virtual bool open_browser(std::string_view url) = 0;
  // 4. The machine's display name, when it has one.
  [[nodiscard]] virtual std::optional<std::string> device_name() = 0;
  // 5. Whether the daemon's native peer can be used.
  [[nodiscard]] virtual boost::asio::awaitable<Result<void, PrepareError>> prepare() = 0;
  // 6. The daemon is still the supervised one and auth-install.bin is bound to it.
  [[nodiscard]] virtual Result<void, native_transport::NativeErrorCode> admit(session::SessionManager& manager) = 0;
  // 7. The supervised daemon child is available and unchanged.
  [[nodiscard]] virtual bool daemon_child_available() = 0;
  // 8. The daemon's logout sequence, signing key and key-exchange marker; nothing
  // when its session state cannot be read.
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<native_transport::DaemonSessionMarkers>>
  read_daemon_session() = 0;
  // 9. The daemon's device id, signing key and whether it holds a session.
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<native_transport::DaemonSessionIdentity>>
  daemon_session() = 0;
  // 10. True when the daemon's sign-out failed.
  [[nodiscard]] virtual boost::asio::awaitable<bool> sign_out_daemon() = 0;
  // 11. Settles the sign-out owed after a command-line logout.
  [[nodiscard]] virtual boost::asio::awaitable<void> cli_logout_step(session::SessionManager& manager) = 0;
  // 12. One native operation over the daemon's pipe: the daemon's reply bytes.
  [[nodiscard]] virtual boost::asio::awaitable<Result<SecretBytes, native_transport::NativeErrorCode>>
  native_operation(const native_transport::NativeInstallFile& install, const cloud::NativeTargetDevice& device,
                   SecretBytes message) = 0;
  // 13. One pass of the periodic session task.
  [[nodiscard]] virtual boost::asio::awaitable<void> session_task_step(session::SessionManager& manager) = 0;

  // 14 to 19: the device-signed account-service requests, signed with the context's
  // identity and sent by its client. Every argument is borrowed until the call ends.
  [[nodiscard]] virtual NativeCall<cloud::NativeCreateReplyV2> create_transaction(
      const device::DeviceContext& context, const cloud::NativeCreateRequest& request) = 0;
  [[nodiscard]] virtual NativeCall<cloud::NativePollReplyV2> poll_transaction(
      const device::DeviceContext& context, const cloud::NativePollRequest& request) = 0;
  [[nodiscard]] virtual NativeCall<cloud::NativeRedeemReplyV2> redeem_transaction(
      const device::DeviceContext& context, const cloud::NativeRedeemRequest& request) = 0;
  // `legacy_reply` reads the earlier reply form (the cancel of a legacy journal entry).
  [[nodiscard]] virtual NativeCall<void> cancel_transaction(const device::DeviceContext& context,
                                                           const cloud::NativeCancelRequest& request,
                                                           bool legacy_reply) = 0;
  [[nodiscard]] virtual NativeCall<cloud::NativeRefreshReply> refresh_native(
      const device::DeviceContext& context, const cloud::NativeRefreshRequest& request) = 0;
  [[nodiscard]] virtual NativeCall<cloud::NativeDaemonGrantReply> daemon_grant(
      const device::DeviceContext& context, const SecretText& op_id, const SecretText& access_token,
      std::string_view device_id, std::string_view install_id) = 0;
};

// The session side's name for the same interface.
using SigninHost = SigninEnvironment;

}  // namespace vorn::desktop::signin
