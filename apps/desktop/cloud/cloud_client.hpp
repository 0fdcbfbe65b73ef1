#pragma once

// The desktop's one HTTPS client to the account service and its bearer requests.
// Every call sends at most one request and never retries: retries, back-off and
// deadlines are the callers'. The transfer runs on the blocking pool; dropping the
// awaiting task (cancelling it) aborts its transfer.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cloud/cloud_error.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"
#include "json/error.hpp"
#include "json/pull_reader.hpp"
#include "json/value.hpp"

namespace vorn::desktop::cloud {

// "VornDesktop/" + version + " (" + family + ")", or "VornDesktop" when that text
// holds a byte a header value may not.
[[nodiscard]] std::string cloud_user_agent(std::string_view version, std::string_view family);

class CloudClient {
 public:
  // `origin` loses every trailing "/"; each request path is appended to it directly.
  // Test builds trust the authority in the file VORN_TEST_ACCOUNT_CA names in place
  // of the system store.
  CloudClient(std::string_view origin, boost::asio::any_io_executor blocking);

  [[nodiscard]] const std::string& base() const { return base_; }
  [[nodiscard]] const std::string& user_agent() const { return user_agent_; }
  [[nodiscard]] const boost::asio::any_io_executor& blocking() const { return blocking_; }
  [[nodiscard]] const std::optional<std::string>& ca_file() const { return ca_file_; }

 private:
  std::string base_;
  std::string user_agent_;
  boost::asio::any_io_executor blocking_;
  std::optional<std::string> ca_file_;
};

enum class CloudMethod { Get, Post, Patch, Delete };

// No body; a JSON value, written compact with its object keys in byte order; or
// JSON text already written, the form of every body that holds a token, password
// or code, sent as it is and wiped once sent.
using CloudBody = std::variant<std::monostate, json::JsonValue, SecretBytes>;

// A reply of any status. A body that could not be read whole is empty, and not
// read. The body is held in a secret buffer: replies carry tokens.
struct CloudReply {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final head, in order, repeats kept
  SecretBytes body;
  bool body_read = true;
};

// One request to base + path. `client` must outlive the call.
[[nodiscard]] boost::asio::awaitable<Result<CloudReply, CloudError>> send_cloud_request(
    const CloudClient& client, CloudMethod method, std::string path, CloudBody body,
    std::optional<SecretText> bearer);

// A request without a body (GET, DELETE): no content-type, nothing sent after the
// head. The caller judges the reply, with cloud_send or read_cloud_reply.
[[nodiscard]] boost::asio::awaitable<Result<CloudReply, CloudError>> cloud_send_json(const CloudClient& client,
                                                                                    CloudMethod method,
                                                                                    std::string path,
                                                                                    std::optional<SecretText> bearer);

// Success for a status of 200 to 299 (the body unread); otherwise the error the
// body names.
[[nodiscard]] Result<void, CloudError> cloud_send(const CloudReply& reply, std::string_view path);

// POST of a body whose success reply carries nothing the desktop needs.
[[nodiscard]] boost::asio::awaitable<Result<void, CloudError>> cloud_json_call(const CloudClient& client,
                                                                              std::string path, CloudBody body,
                                                                              std::optional<SecretText> bearer);

// "invalid_response": path + ": response is not the expected JSON (" + reason + ")".
[[nodiscard]] CloudError invalid_reply(std::string_view path, std::uint16_t status,
                                       const json::RecordParseError& reason);

// The rule every reply record is read by: a status outside 200 to 299 is the error
// its body names; otherwise the body must be the record and nothing but white space
// after it. `Record::deserialize` reads from the pull reader, so a failed read
// wipes whatever it had read.
template <class Record>
[[nodiscard]] Result<Record, CloudError> read_cloud_reply(const CloudReply& reply, std::string_view path) {
  if (auto refused = cloud_send(reply, path); !refused) return fail(std::move(refused).error());
  json::PullReader reader(reply.body.view());
  auto record = Record::deserialize(reader);
  if (!record) return fail(invalid_reply(path, reply.status, record.error()));
  if (!reader.end()) return fail(invalid_reply(path, reply.status, reader.error()));
  return std::move(*record);
}

// The reply of "/v1/auth/refresh" and "/v1/auth/sessions": both tokens required,
// each once, unknown keys skipped.
struct RefreshReply {
  SecretText access;
  SecretText refresh;

  [[nodiscard]] static Result<RefreshReply, json::RecordParseError> deserialize(json::PullReader& reader);
};

[[nodiscard]] boost::asio::awaitable<Result<RefreshReply, CloudError>> post_for_refresh_reply(
    const CloudClient& client, std::string path, CloudBody body, std::optional<SecretText> bearer);

// Trades a refresh token for new tokens: POST "/v1/auth/refresh" with
// {"device_id":…,"refresh":…} and no bearer.
[[nodiscard]] boost::asio::awaitable<Result<RefreshReply, CloudError>> post_auth_refresh(const CloudClient& client,
                                                                                        SecretText refresh,
                                                                                        std::string device_id);

}  // namespace vorn::desktop::cloud
