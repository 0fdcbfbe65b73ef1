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
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "daemon/loopback_client.hpp"
#include "daemon/response.hpp"
#include "daemon/supervisor.hpp"

namespace vorn::desktop::api {

inline constexpr std::chrono::seconds kRequestLimit{90};
inline constexpr std::size_t kResponseLimit = 67'108'864;

// One daemon request. The daemon API client's own callers add query, headers and
// a JSON body with their rules; the calls made so far carry none.
struct ApiRequest {
  std::string method;  // "GET", "POST"
  std::string path;    // the daemon path
};

// A request ready to go: the daemon's origin and the request's bytes, which carry
// the token and are wiped when released.
struct PreparedRequest {
  daemon::Origin origin;
  SecretBytes bytes;
};

// A failure of the HTTP client, by where the exchange stood.
struct ClientFailure {
  enum class Kind { TimedOut, Connect, Send, Receive } kind;
  boost::system::error_code error;
};

// The text a caller gets for a failure of the HTTP client.
[[nodiscard]] std::string daemon_transport_error(const ClientFailure& failure);

class ApiClient {
 public:
  // The request for the daemon at `base_url` with its token as the bearer; reads
  // nothing but its arguments.
  [[nodiscard]] Result<PreparedRequest, std::string> build_request(std::string_view base_url,
                                                                   const SecretBytes& token,
                                                                   const ApiRequest& request) const;
};

// Sends `request` over the caller's connection and reads the reply, taking
// "supervisor state" before the start and at every resumption to compare the
// supervisor's current connection with `connection` (all six fields); a difference
// ends the call with "daemon connection changed; retry after the daemon
// reconnects". Any final status but 300 to 399 is a `DaemonResponse`. The time
// limit runs on the supervision clock.
[[nodiscard]] boost::asio::awaitable<Result<daemon::DaemonResponse, std::string>> daemon_call(
    const ApiClient& client, daemon::Supervisor& supervisor, const daemon::DaemonConnection& connection,
    ApiRequest request);

}  // namespace vorn::desktop::api
