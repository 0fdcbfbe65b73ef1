#pragma once

// The supervisor's own HTTP/1.1 client to the daemon on the loopback interface:
// one request per connection, bounded as a whole (from connecting until the reply
// body has been read), and never through a proxy (there is no proxy logic at all:
// the base URL's host is connected directly). Request and reply bytes are held in
// memory that is overwritten before it is released: the requests carry the daemon
// token and replies may carry secrets.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "daemon/response.hpp"

namespace vorn::desktop::daemon {

inline constexpr std::chrono::milliseconds kSupervisorRequestLimit{1500};

// The host and port of a base URL "http://host:port" (an IPv6 host in brackets);
// nothing for any other form.
struct Origin {
  std::string host;  // without brackets
  std::uint16_t port = 0;
};
[[nodiscard]] std::optional<Origin> parse_base_url(std::string_view base_url);

struct LoopbackRequest {
  std::string method;  // "GET", "POST"
  std::string path;    // with its query
  std::optional<SecretBytes> bearer;  // sent as "Authorization: Bearer " and the token
  std::string body;
};

class LoopbackClient {
 public:
  explicit LoopbackClient(std::chrono::milliseconds limit = kSupervisorRequestLimit) : limit_(limit) {}

  // Sends the request to the base URL's origin and reads the whole reply, blocking
  // the calling thread at most the limit; a failure is its text.
  [[nodiscard]] Result<DaemonResponse, std::string> send(std::string_view base_url,
                                                         const LoopbackRequest& request) const;

 private:
  std::chrono::milliseconds limit_;
};

}  // namespace vorn::desktop::daemon
