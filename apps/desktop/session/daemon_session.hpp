#pragma once

// The daemon's session state as GET "/v1/licence" reports it: the reply classified
// and read into a `DaemonSessionStatus`, the error code of a refused reply, and
// whether the daemon says it is signed out.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/response.hpp"
#include "daemon/supervisor.hpp"
#include "framework/shared_objects.hpp"
#include "native_transport/session_manager.hpp"

namespace vorn::desktop::api {
class ApiClient;
}

namespace vorn::desktop::session {

inline constexpr std::string_view kSessionStatusPath = "/v1/licence";

// One reply of the daemon's session path.
struct DaemonSessionReply {
  enum class Kind : std::uint8_t {
    Status,        // 200 with a readable body: `status`
    Unreadable,    // 200 with any other body
    Unauthorized,  // 401: `error`, the body's "error" text, else "unauthorized"
    OtherStatus,   // any other status: `http_status`
  };
  Kind kind = Kind::Unreadable;
  std::optional<native_transport::DaemonSessionStatus> status;
  std::string error;
  std::uint16_t http_status = 0;
};

[[nodiscard]] DaemonSessionReply classify_session_status_response(const daemon::DaemonResponse& response);
// The status of a 200 reply whose body is one JSON object, read strictly, with a
// text "state"; none otherwise.
[[nodiscard]] std::optional<native_transport::DaemonSessionStatus> parse_session_status(
    const daemon::DaemonResponse& response);
// The body's "error" text when the body is a JSON object holding one; else "unknown".
[[nodiscard]] std::string parse_session_error_code(std::string_view body);

// GET "/v1/licence" through daemon_call on `connection`: none when the call fails or
// the reply is not a readable 200. The reply is wiped when released.
[[nodiscard]] boost::asio::awaitable<std::optional<native_transport::DaemonSessionStatus>> read_session_status(
    const api::ApiClient& client, daemon::Supervisor& supervisor, const daemon::DaemonConnection& connection);

// True only for a readable 200 whose state is exactly "signed_out"; the client and
// the supervisor are the application's, false without them.
[[nodiscard]] boost::asio::awaitable<bool> daemon_reports_signed_out(const fw::SharedObjects& app,
                                                                     const daemon::DaemonConnection& connection);

}  // namespace vorn::desktop::session
