#pragma once

// What an SDK client is told when its accepted request fails: a code with its
// fixed message, status and next action, and the mapping of a failure of the
// loopback client or of the binding resolution onto those codes. The daemon's own
// failure replies are read here, but only their code is passed on: a message from
// the daemon never reaches the client.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/cancel.hpp"
#include "client/http_failure.hpp"
#include "platform/constants.hpp"
#include "runtime_error/runtime_error.hpp"

namespace vorn::sdk {

using client::CancelFlag;

enum class ClientCode : std::uint8_t {
  not_running,
  invalid_response,
  transport,
  storage,
  cancelled,
  timeout,
  unauthorized,
  workspace_suspended,
  invalid_request,
  conflict,
  browser_not_found,
  browser_not_installed,
  browser_proof_mismatch,
  browser_unexpected_file,
};

struct ClientCodeRow {
  ClientCode id;
  std::string_view code;
  std::uint16_t status;
  std::string_view next_action;
  std::string_view message;  // empty where only the engine check's own text is shown
};

// In ClientCode order.
inline constexpr std::array<ClientCodeRow, 14> kClientCodes = {{
    {ClientCode::not_running, "runtime.not_running", 503, "start", "Verified native runtime is not running."},
    {ClientCode::invalid_response, "runtime.invalid_response", 502, "update_runtime",
     "Runtime returned an invalid response."},
    {ClientCode::transport, "runtime.transport", 502, "retry", "Runtime transport failed."},
    {ClientCode::storage, "runtime.storage", 500, "retry", "Native SDK result could not be encoded."},
    {ClientCode::cancelled, "runtime.cancelled", 499, "retry", "Native operation was cancelled."},
    {ClientCode::timeout, "runtime.timeout", 504, "retry", "Native operation timed out."},
    {ClientCode::unauthorized, "unauthorized", 401, "login", "Runtime authorization is no longer valid."},
    {ClientCode::workspace_suspended, "workspace.suspended", 403, "login", "Workspace is suspended."},
    {ClientCode::invalid_request, "runtime.invalid_request", 400, "select_home", "Invalid runtime request."},
    {ClientCode::conflict, "runtime.conflict", 409, "stop_explicitly",
     "Runtime endpoint no longer matches the requested binding."},
    {ClientCode::browser_not_found, "browser.not_found", 404, "install_engine", "Requested browser is not installed."},
    {ClientCode::browser_not_installed, "browser.not_installed", 404, "install_engine",
     "Requested browser is not installed."},
    {ClientCode::browser_proof_mismatch, "browser.proof_mismatch", 409, "reinstall_engine", ""},
    {ClientCode::browser_unexpected_file, "browser.unexpected_file", 409, "reinstall_engine", ""},
}};

// The daemon's failure replies that the SDK knows: the HTTP status and the reply's
// "error", compared exactly.
struct DaemonErrorRow {
  std::uint16_t status;
  std::string_view error;
  ClientCode code;
};

inline constexpr std::array<DaemonErrorRow, 8> kDaemonErrors = {{
    {400, "runtime.invalid_request", ClientCode::invalid_request},
    {401, "unauthorized", ClientCode::unauthorized},
    {403, "workspace.suspended", ClientCode::workspace_suspended},
    {404, "browser.not_found", ClientCode::browser_not_found},
    {404, "browser.not_installed", ClientCode::browser_not_installed},
    {502, "runtime.invalid_response", ClientCode::invalid_response},
    {503, "runtime.invalid_response", ClientCode::invalid_response},
    {503, "runtime.unavailable", ClientCode::not_running},
}};

struct ClientError {
  std::string_view code;
  std::string message;
  std::uint16_t status = 0;
  std::string_view next_action;

  friend bool operator==(const ClientError&, const ClientError&) = default;
};

// The row's error with its fixed message.
[[nodiscard]] ClientError client_error(ClientCode code);
// The row's error with a message of the caller's (the engine check's text).
[[nodiscard]] ClientError client_error(ClientCode code, std::string message);

// Which system an operating-system error code belongs to. Windows codes and errno
// values overlap (121 is a Windows time-out and EREMOTEIO), so a code is never
// read without its system.
enum class ErrorCodeSystem : std::uint8_t { windows, posix };

inline constexpr ErrorCodeSystem kHostErrorCodes =
    platform::kRuntimeTarget == std::string_view("windows-x64") ? ErrorCodeSystem::windows : ErrorCodeSystem::posix;

struct SystemErrorCode {
  ErrorCodeSystem system = kHostErrorCodes;
  std::int32_t code = 0;

  friend bool operator==(const SystemErrorCode&, const SystemErrorCode&) = default;
};

// The Windows codes of a time-out (waits, sockets, RPC, services, clusters).
inline constexpr std::array<std::int32_t, 17> kWindowsTimeoutCodes = {
    121, 258, 594, 995, 1053, 1121, 1460, 5910, 7012, 7040, 8014, 8226, 9705, 10060, 13805, 15402, 15403};

// ETIMEDOUT for POSIX codes, the table above for Windows ones.
[[nodiscard]] bool counts_as_timeout(SystemErrorCode code);

// A failure of the loopback client, the binding resolution or the executor, as
// the error map reads it.
struct ClientFailure {
  bool timed_out = false;  // of the time-out kind
  std::optional<SystemErrorCode> os_error;
  std::string text;
  std::optional<client::HttpFailure> http;
};

// The failure of a passed deadline: "native operation unavailable" of the
// time-out kind.
[[nodiscard]] ClientFailure deadline_failure();

// The runtime code's error as a ClientFailure: the time-out kind, the host's
// system code (of a system error, or the one a diagnosis kept), an HttpFailure
// detail with its text, or the error's display text.
[[nodiscard]] ClientFailure client_failure(runtime::IoError error);

// Classifies a failure; never fails. The flag is read once, first: a set flag
// makes any failure a cancellation.
[[nodiscard]] ClientError map_client_error(ClientFailure failure, const CancelFlag& cancel);

}  // namespace vorn::sdk
