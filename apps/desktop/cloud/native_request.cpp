/*
 * Signs one native-auth request with the device's key, posts it and sorts the outcome into a reply
 * or an error. The steps run in a fixed order: check base and body size, draw a stamp, sign,
 * assemble the header lines, send. A failure before sending is a Build error, and no reply is a
 * Transport error. grant_matches_device is a separate check for callers that receive a grant.
 */
#include "cloud/native_request.hpp"

#include <utility>

#include "cloud/transport.hpp"
#include "web_url/web_url.hpp"

namespace vorn::desktop::cloud {
namespace {

using Kind = NativeCallError::Kind;

// The base must be an http or https origin: a host, the path "/" and nothing else
// (a port allowed).
bool is_plain_origin(const std::string& base) {
  const auto url = parse_web_url(base);
  return url && (url->scheme == "http" || url->scheme == "https") && url->host &&
         url->host->kind != WebHost::Kind::empty && url->username.empty() && url->password.empty() &&
         !url->opaque_path && url->path.size() == 1 && url->path[0].empty() && !url->query && !url->fragment;
}

SecretText header_line(std::string_view name, std::string_view value) {
  SecretText line(name);
  line.append(": ");
  line.append(value);
  return line;
}

}  // namespace

boost::asio::awaitable<Result<CloudReply, NativeCallError>> send_native_request(const CloudClient& client,
                                                                               NativeRequest request,
                                                                               const device::DeviceKeys& keys) {
  const auto built = NativeCallError::of(Kind::Build);
  if (!is_plain_origin(client.base()) || request.body.size() > kNativeRequestLimit) co_return fail(built);
  const std::optional<RequestStamp> stamp = new_request_stamp();
  if (!stamp) co_return fail(built);
  // The text covers the body's bytes, so it must be made before the body is moved away below. The
  // text and the proof must share one stamp.
  const SecretText text =
      native_signed_text(request.device_id, request.install_id, request.endpoint, request.body.bytes(), *stamp);
  const auto proof = device_proof(keys, text, *stamp);
  if (!proof) co_return fail(built);

  detail::PreparedRequest prepared;
  prepared.base = client.base();
  prepared.url = client.base() + std::string(native_endpoint_path(request.endpoint));
  prepared.method = CloudMethod::Post;
  prepared.user_agent = client.user_agent();
  prepared.ca_file = client.ca_file();
  prepared.reply_limit = kNativeReplyLimit;
  prepared.lines.push_back(header_line("x-vorn-device-proof", proof->view()));
  prepared.lines.push_back(header_line("content-type", "application/json"));
  if (request.idempotency_key) prepared.lines.push_back(header_line("idempotency-key", request.idempotency_key->view()));
  for (SecretText& line : request.own_lines) prepared.lines.push_back(std::move(line));
  for (const SecretText& line : prepared.lines) {
    // The value starts two places after the first colon: in "idempotency-key: x" the colon is at
    // 15 and the value at 17. Entries of own_lines must therefore have the form "name: value".
    const std::string_view value = line.view().substr(line.view().find(':') + 2);
    if (!detail::is_header_value(value)) co_return fail(built);
  }
  prepared.body.emplace(std::move(request.body));

  auto exchanged = detail::exchange(client, std::move(prepared));
  auto reply = co_await std::move(exchanged);
  if (!reply) co_return fail(NativeCallError::of(Kind::Transport));
  // Tested before the status, so even an error status ends as Unexpected when its body was not
  // read.
  if (!reply->body_read) co_return fail(NativeCallError::of(Kind::Unexpected, reply->status));
  if (!is_native_success(request.endpoint, reply->status)) {
    co_return fail(parse_native_response(request.endpoint, reply->status, reply->headers, reply->body.view()));
  }
  // The logout's body is read within the cap and ignored.
  if (request.endpoint != NativeEndpoint::Logout && !parse_native_json(reply->body.view())) {
    co_return fail(NativeCallError::of(Kind::Unexpected, reply->status));
  }
  co_return std::move(*reply);
}

bool grant_matches_device(const NativeGrant& grant, const device::DeviceKeys& keys, std::string_view install_id,
                          std::string_view device_id) {
  // The key is compared as text: 32 bytes make 44 characters of padded base64, so the same key
  // without its padding does not match.
  return grant.install_id.view() == install_id && grant.device_id.view() == device_id &&
         grant.sign_pub.view() == device::base64_padded(keys.sign_public());
}

}  // namespace vorn::desktop::cloud
