#pragma once

// The records of request admission: the daemon registers each loopback connection,
// the desktop GUI peer asks the runtime for a permit over its native pipe, and the
// daemon has every request that arrives with a permit admitted before it serves it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/record.hpp"
#include "records/device.hpp"
#include "records/instance.hpp"

namespace vorn::records {

// A permit request is one native-pipe frame of at most 16384 bytes; the relay grants
// permits only for bodies of 1 to 16384 bytes; the GUI peer reads at most 1024 bytes
// of a permit answer.
inline constexpr std::size_t kPermitRequestFrameLimit = 16384;
inline constexpr std::uint64_t kPermitBodyLimit = 16384;
inline constexpr std::size_t kPermitAckReadLimit = 1024;

// The two ends of one loopback TCP connection, each named from the sender's side.
struct SocketEndpoints {
  Endpoint local;
  Endpoint remote;

  VORN_JSON_RECORD(SocketEndpoints);

  friend bool operator==(const SocketEndpoints&, const SocketEndpoints&) = default;
};

struct PermitRequest {
  std::string method;
  std::string path;
  std::string body_sha256;
  std::uint64_t body_length = 0;
  SocketEndpoints socket;

  VORN_JSON_RECORD(PermitRequest);

  friend bool operator==(const PermitRequest&, const PermitRequest&) = default;
};

struct PermitAck {
  std::string permit;

  // Written as {"permit":"P"}.
  VORN_JSON_RECORD(PermitAck);

  friend bool operator==(const PermitAck&, const PermitAck&) = default;
};

struct AdmitRequest {
  std::string socket;
  std::string permit;
  std::string method;
  std::string path;
  std::optional<std::string> content_length;     // member "contentLength"
  std::optional<std::string> transfer_encoding;  // member "transferEncoding"

  // The two optional members take null as absent; the array form needs all six.
  VORN_JSON_RECORD(AdmitRequest);

  friend bool operator==(const AdmitRequest&, const AdmitRequest&) = default;
};

struct AdmitResult {
  std::string handle;
  std::string generation;
  std::string install_id;      // member "installId"
  std::string canonical_home;  // member "canonicalHome"
  Device device;

  // Written as one compact object in this order, device nested.
  VORN_JSON_RECORD(AdmitResult);

  friend bool operator==(const AdmitResult&, const AdmitResult&) = default;
};

// Exactly "127.0.0.1" or "::1": no other spelling of a loopback address.
[[nodiscard]] bool is_loopback_host(std::string_view host);

// Both ends loopback with a port other than 0, of one address family, and not the
// same address and port. Required on registration and in every permit request.
[[nodiscard]] bool socket_endpoints_ok(const SocketEndpoints& socket);

// The body framing of an admitted request: no Transfer-Encoding, and a Content-Length
// that is exactly the decimal text of the permit's body length.
[[nodiscard]] bool admission_framing_ok(const AdmitRequest& request, std::uint64_t body_length);

}  // namespace vorn::records
