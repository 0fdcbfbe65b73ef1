#pragma once

// The wire rules of the loopback requests, apart from the socket work: which
// requests may be sent, their exact bytes, and which response heads are accepted.
// Pure functions over bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/secret.hpp"
#include "platform/tcp_socket.hpp"

namespace vorn::client {

inline constexpr std::size_t kRequestBodyLimit = 16384;
inline constexpr std::size_t kResponseHeadLimit = 8192;
inline constexpr std::size_t kResponseBodyLimit = 65536;

// "GET" or "POST" exactly; a path of 4 bytes or more starting "/v1/" with every byte
// 33 to 126; a body of at most 16384 bytes; a permit, when given, a lower-case UUID
// version 4.
[[nodiscard]] bool request_acceptable(std::string_view method, std::string_view path, std::size_t body_size,
                                      std::optional<std::string_view> permit);

// The Host value: "127.0.0.1:<port>", or "[::1]:<port>" for IPv6.
[[nodiscard]] std::string host_value(const platform::SocketAddress& address);

struct RequestParts {
  std::string_view method;
  std::string_view path;
  std::string_view host;
  std::string_view token;
  std::string_view body;
  std::optional<std::string_view> permit;
};

// The request line, Host, Authorization, Content-Type, Content-Length, Connection,
// the permit when there is one, a blank line and the body; lines end in CR LF. The
// bytes hold the token.
[[nodiscard]] SecretBytes request_bytes(const RequestParts& parts);

// The length of the head (up to and including the first CR LF CR LF) once `buffer`
// holds all of it.
[[nodiscard]] std::optional<std::size_t> head_length(std::span<const unsigned char> buffer);

struct ResponseHead {
  std::uint16_t status = 0;
  std::size_t content_length = 0;
  friend bool operator==(const ResponseHead&, const ResponseHead&) = default;
};

// The status and body length of a head the client accepts: UTF-8, "HTTP/1.1 ", a
// 16-bit status (an optional "+", then digits) followed by a space, header lines
// with ":" and no name twice (ignoring case), no "location" or
// "transfer-encoding", no "connection: close", a content-length of at most 65536
// in digits and a content-type of exactly "application/json" or
// "application/json; charset=utf-8". Nothing for any other head.
[[nodiscard]] std::optional<ResponseHead> parse_response_head(std::string_view head);

// 202 for the shutdown path, 200 for every other.
[[nodiscard]] std::uint16_t expected_status(std::string_view path);

}  // namespace vorn::client
