#pragma once

// The account-service client's exchange on libcurl, run on a blocking thread: one
// request over a connection of its own, the status and header lines recorded as
// they arrive, the whole body read into a secret buffer.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud_client.hpp"

namespace vorn::desktop::cloud::detail {

inline constexpr long kExchangeLimitMs = 15'000;

// Header values: no control byte but horizontal tab, no 0x7F; bytes of 0x80 and
// above are allowed.
[[nodiscard]] bool is_header_value(std::string_view value) noexcept;

struct PreparedRequest {
  std::string base;  // named by the send failures
  std::string url;
  CloudMethod method = CloudMethod::Get;
  std::string user_agent;
  // The header lines after accept and user-agent, in order ("name: value"); they
  // may hold secrets (a bearer, a device proof).
  std::vector<SecretText> lines;
  std::optional<SecretBytes> body;
  std::optional<std::string> ca_file;
  // The most reply body bytes taken, announced or received; none: no limit.
  std::optional<std::size_t> reply_limit;
};

// The flag a dropped call raises; it wakes the transfer's wait at once.
class TransferAbort {
 public:
  void request();
  [[nodiscard]] bool requested() const { return requested_.load(); }
  // The transfer's wait, woken by request(); null when it ends.
  void attach(void* multi);

 private:
  std::atomic<bool> requested_{false};
  std::mutex mutex_;
  void* multi_ = nullptr;
};

// Sends the request and reads the reply. A failure before the status line arrived
// is a "network" error naming the base; one after it (a body over the reply limit
// included) leaves the body empty and not read.
[[nodiscard]] Result<CloudReply, CloudError> perform_transfer(PreparedRequest& request, TransferAbort& abort);

// The exchange on the client's blocking pool; cancelling the awaiting task aborts it.
[[nodiscard]] boost::asio::awaitable<Result<CloudReply, CloudError>> exchange(const CloudClient& client,
                                                                             PreparedRequest request);

}  // namespace vorn::desktop::cloud::detail
