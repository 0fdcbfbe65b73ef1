/*
 * Builds one HTTP request from a client's settings, runs it on the blocking pool and turns the
 * reply into a value or a CloudError. Each request goes through send_cloud_request, which forms it
 * with prepare and hands it to exchange; the other senders wrap that path and differ in the body
 * they pass and in how they judge the reply. The client is only read, by reference, so it has to
 * outlive each awaited call.
 */
#include "cloud/cloud_client.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <memory>
#include <vorn/version.hpp>

#include "cloud/record_io.hpp"
#include "cloud/transport.hpp"
#include "daemon/tasks.hpp"
#include "json/writer.hpp"
#include "platform/constants.hpp"

#ifdef VORN_TEST_HOOKS
#include "platform/environment.hpp"
#endif

namespace vorn::desktop::cloud {
namespace asio = boost::asio;
namespace {

constexpr std::string_view kRefreshPath = "/v1/auth/refresh";
// The order fixes the index read_lenient hands to the callback in RefreshReply::deserialize: 0 is
// the access token, 1 the refresh token.
constexpr std::array<std::string_view, 2> kRefreshKeys = {"access", "refresh"};

// Takes a text body out of `body` by move, so the caller's variant is spent afterwards; a JSON
// value is only read and written out as new text. The path must bring its own leading "/", since
// nothing is put between it and the base.
Result<detail::PreparedRequest, CloudError> prepare(const CloudClient& client, CloudMethod method,
                                                    std::string_view path, CloudBody& body,
                                                    const std::optional<SecretText>& bearer) {
  detail::PreparedRequest request;
  request.base = client.base();
  request.url = client.base() + std::string(path);
  request.method = method;
  request.user_agent = client.user_agent();
  request.ca_file = client.ca_file();
  if (bearer) {
    // Tested before the header line is built, so an unfit token ends the call with status 0 and
    // nothing sent. The message leaves the token out.
    if (!detail::is_header_value(bearer->view())) {
      return fail(CloudError{"internal", "bearer token has invalid bytes", 0, std::nullopt});
    }
    // The token is appended inside the list's own SecretText, so no plain string ever holds the
    // finished line.
    SecretText& line = request.lines.emplace_back("authorization: Bearer ");
    line.append(bearer->view());
  }
  // A body of std::monostate matches neither branch and leaves request.body unset.
  if (auto* value = std::get_if<json::JsonValue>(&body)) {
    request.body.emplace(json::to_compact_text(*value));
  } else if (auto* text = std::get_if<SecretBytes>(&body)) {
    request.body.emplace(std::move(*text));
  }
  // Depends on a body being set, not on its length: an empty SecretBytes still gets the content
  // type.
  if (request.body) request.lines.emplace_back("content-type: application/json");
  return request;
}

}  // namespace

std::string cloud_user_agent(std::string_view version, std::string_view family) {
  // Version "1.2" and family "linux" give "VornDesktop/1.2 (linux)". The joined text is tested as
  // a whole, so one unfit byte in either part drops both.
  std::string agent = "VornDesktop/" + std::string(version) + " (" + std::string(family) + ")";
  return detail::is_header_value(agent) ? agent : std::string("VornDesktop");
}

// The slashes have to go before base_ is set, because request paths start with "/" and would
// otherwise double it. An origin that is empty or only slashes leaves an empty base; nothing here
// rejects it.
CloudClient::CloudClient(std::string_view origin, asio::any_io_executor blocking)
    : user_agent_(cloud_user_agent(kVersion, platform::kPlatformWord)), blocking_(std::move(blocking)) {
  while (origin.ends_with('/')) origin.remove_suffix(1);
  base_ = std::string(origin);
#ifdef VORN_TEST_HOOKS
  ca_file_ = platform::environment_variable("VORN_TEST_ACCOUNT_CA");
#endif
}

namespace detail {

// Takes the request by value because the work outlives the caller's statement: it is moved into
// the closure that runs on the pool. The abort flag is shared between that closure and the
// cancellation handler, so neither can be left with a dangling flag.
asio::awaitable<Result<CloudReply, CloudError>> exchange(const CloudClient& client, PreparedRequest request) {
  // Cancelling this task raises the transfer's abort flag. The blocking work is
  // spawned apart from this task's cancellation, which it could not act on itself.
  auto abort = std::make_shared<TransferAbort>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  // Without a connected slot nobody can cancel this task, and the flag simply stays unraised.
  if (state.slot().is_connected()) {
    state.slot().assign([abort](asio::cancellation_type type) {
      if (type != asio::cancellation_type::none) abort->request();
    });
  }
  auto work = [request = std::move(request), abort]() mutable { return perform_transfer(request, *abort); };
  // With an empty slot bound here, a cancel reaches the transfer through the flag alone, and this
  // coroutine resumes once the blocking work has ended.
  auto transfer = asio::co_spawn(co_await asio::this_coro::executor,
                                 daemon::run_blocking(client.blocking(), std::move(work)),
                                 asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  // Two results are nested: the outer one tells whether the work ran at all, the inner one is the
  // transfer's own reply or error, passed on unchanged.
  auto done = co_await std::move(transfer);
  if (!done) co_return fail(CloudError{"network", client.base() + ": the transfer could not run", 0, std::nullopt});
  co_return std::move(*done);
}

}  // namespace detail

asio::awaitable<Result<CloudReply, CloudError>> send_cloud_request(const CloudClient& client, CloudMethod method,
                                                                   std::string path, CloudBody body,
                                                                   std::optional<SecretText> bearer) {
  auto prepared = prepare(client, method, path, body, bearer);
  if (!prepared) co_return fail(std::move(prepared).error());
  auto exchanged = detail::exchange(client, std::move(*prepared));
  co_return co_await std::move(exchanged);
}

asio::awaitable<Result<CloudReply, CloudError>> cloud_send_json(const CloudClient& client, CloudMethod method,
                                                                std::string path, std::optional<SecretText> bearer) {
  auto sent = send_cloud_request(client, method, std::move(path), std::monostate{}, std::move(bearer));
  co_return co_await std::move(sent);
}

Result<void, CloudError> cloud_send(const CloudReply& reply, std::string_view path) {
  // So 204 succeeds, while 304 is an error like any 4xx or 5xx.
  if (reply.status >= 200 && reply.status <= 299) return {};
  return fail(cloud_error_from_response(path, reply.status, reply.body.view()));
}

asio::awaitable<Result<void, CloudError>> cloud_json_call(const CloudClient& client, std::string path,
                                                          CloudBody body, std::optional<SecretText> bearer) {
  // `path` is copied, not moved, because cloud_send still needs it to word a refusal after the
  // reply is in.
  auto sent = send_cloud_request(client, CloudMethod::Post, path, std::move(body), std::move(bearer));
  auto reply = co_await std::move(sent);
  if (!reply) co_return fail(std::move(reply).error());
  co_return cloud_send(*reply, path);
}

CloudError invalid_reply(std::string_view path, std::uint16_t status, const json::RecordParseError& reason) {
  return CloudError{"invalid_response",
                    std::string(path) + ": response is not the expected JSON (" + reason.text() + ")", status,
                    std::nullopt};
}

Result<RefreshReply, json::RecordParseError> RefreshReply::deserialize(json::PullReader& r) {
  RefreshReply reply;
  // The mask of 0 marks no key as optional, so a reply with just one of the tokens is refused.
  const bool ok = detail::read_lenient(r, "struct RefreshReply", kRefreshKeys, 0, [&](std::size_t i) {
    return r.read_string(i == 0 ? reply.access : reply.refresh);
  });
  return detail::finish(r, ok, std::move(reply));
}

asio::awaitable<Result<RefreshReply, CloudError>> post_for_refresh_reply(const CloudClient& client, std::string path,
                                                                        CloudBody body,
                                                                        std::optional<SecretText> bearer) {
  auto sent = send_cloud_request(client, CloudMethod::Post, path, std::move(body), std::move(bearer));
  auto reply = co_await std::move(sent);
  if (!reply) co_return fail(std::move(reply).error());
  co_return read_cloud_reply<RefreshReply>(*reply, path);
}

asio::awaitable<Result<RefreshReply, CloudError>> post_auth_refresh(const CloudClient& client, SecretText refresh,
                                                                   std::string device_id) {
  SecretBytes body;
  {
    // The inner block ends the writer, which refers to `body`, before `body` is moved into the
    // request.
    detail::ObjectWriter w(body);
    w.text("device_id", device_id);
    w.text("refresh", refresh);
  }
  // The body now carries the token, so this copy is given up before the request starts; releasing
  // it any earlier would lose the value being written.
  refresh.release();
  auto sent = post_for_refresh_reply(client, std::string(kRefreshPath), std::move(body), std::nullopt);
  co_return co_await std::move(sent);
}

}  // namespace vorn::desktop::cloud
