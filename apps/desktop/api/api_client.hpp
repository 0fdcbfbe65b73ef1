#pragma once

// The daemon API client: the one HTTP client for the daemon's loopback API (plain
// HTTP/1.1 to a loopback origin, 90 seconds per request from connecting until the
// reply body has been read, never through a proxy, redirects never followed) and
// `daemon_call`, which only delivers a reply when the supervisor's connection
// equalled the caller's at every step of the exchange.

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "daemon/loopback_client.hpp"
#include "daemon/response.hpp"
#include "daemon/supervisor.hpp"
#include "json/value.hpp"

namespace vorn::desktop::api {

inline constexpr std::chrono::seconds kRequestLimit{90};
inline constexpr std::size_t kResponseLimit = 67'108'864;

using TextPairs = std::vector<std::pair<std::string, std::string>>;

// A request body: a JSON value sent as compact JSON, or, for a body that holds a
// secret, JSON text already written, sent as it is and wiped when released.
using RequestBody = std::variant<json::JsonValue, SecretBytes>;

// One daemon request. Absent and empty lists mean the same: no query, no headers.
struct ApiRequest {
  std::string method;  // one of the six methods, any letter case, white space around allowed
  std::string path;    // the daemon path, without query or fragment
  std::optional<TextPairs> query = {};    // form-encoded in this order
  std::optional<TextPairs> headers = {};  // only "accept", "content-type" and, for team writes, "idempotency-key" go out
  std::optional<RequestBody> body = {};
};

// A request ready to go: the daemon's origin and the request's bytes, which carry
// the token and are wiped when released.
struct PreparedRequest {
  daemon::Origin origin;  // the host without brackets; "localhost" as 127.0.0.1
  std::string method;     // as sent: a HEAD reply has no body to wait for
  SecretBytes bytes;
};

// The path rules on the raw path: relative, no query or fragment, no invalid
// characters, no ".." segment, under "/v1/" or "/openapi.json".
[[nodiscard]] Result<void, std::string> check_api_path(std::string_view path);

// The path as the daemon routes it: percent-decoded (at most four passes), cut at
// a decoded "?" or "#", backslashes as "/", empty and dot segments resolved.
[[nodiscard]] Result<std::string, std::string> normalize_api_path(std::string_view path);

// The daemon URL for `path` with `query` (form-encoded; none when absent or empty):
// the base must be a plain HTTP loopback origin and the URL must stay on it and
// under the daemon API after the URL parser resolved it.
[[nodiscard]] Result<std::string, std::string> check_daemon_origin(std::string_view base_url, std::string_view path,
                                                                   const std::optional<TextPairs>& query);

// A failure of the HTTP client, by where the exchange stood.
struct ClientFailure {
  enum class Kind { TimedOut, Connect, Send, Receive } kind;
  boost::system::error_code error;
};

// application/x-www-form-urlencoded of `text`, byte by byte, appended to `out`.
void append_form_encoded(std::string& out, std::string_view text);

// The text a caller gets for a failure of the HTTP client.
[[nodiscard]] std::string daemon_transport_error(const ClientFailure& failure);

class ApiClient {
 public:
  // The request for the daemon at `base_url` with its token as the bearer; reads
  // nothing but its arguments. The first rule a request breaks gives the error.
  [[nodiscard]] Result<PreparedRequest, std::string> build_request(std::string_view base_url,
                                                                   const SecretBytes& token,
                                                                   const ApiRequest& request) const;
};

// Sends `request` over the caller's connection and reads the reply, taking
// "supervisor state" before the start and at every resumption to compare the
// supervisor's current connection with `connection` (all six fields); a difference
// ends the call with "daemon connection changed; retry after the daemon
// reconnects". Any final status but 300 to 399 is a `DaemonResponse`. The time
// limit runs on the supervision clock. A secret body is wiped once the request's
// bytes are built, and those once sent or when the call ends before.
[[nodiscard]] boost::asio::awaitable<Result<daemon::DaemonResponse, std::string>> daemon_call(
    const ApiClient& client, daemon::Supervisor& supervisor, const daemon::DaemonConnection& connection,
    ApiRequest request);

}  // namespace vorn::desktop::api
