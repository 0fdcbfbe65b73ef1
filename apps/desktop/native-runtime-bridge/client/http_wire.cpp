/*
 * Builds the bytes of loopback requests and judges the heads of the replies, without touching a
 * socket. request_acceptable has to run before request_bytes, which writes its parts unchecked. On
 * the way back head_length finds where the head ends, and parse_response_head accepts or refuses
 * that part as a whole. Refusals carry no reason, only false or an empty optional.
 */
#include "client/http_wire.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <vector>

#include "records/forms.hpp"

namespace vorn::client {
namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kStatusPrefix = "HTTP/1.1 ";

// Changes A to Z only and leaves other bytes alone, whatever the locale.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_white(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_white(text.back())) text.remove_suffix(1);
  return text;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

template <class T>
std::optional<T> decimal(std::string_view digits) {
  if (!all_digits(digits)) return std::nullopt;
  T value{};
  // A number too large for T is an error and does not wrap: "65536" read as 16 bits gives nothing.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The status code of the status line: "HTTP/1.1 ", then an optional "+" and
// digits up to a space that must be there.
std::optional<std::uint16_t> status_of(std::string_view line) {
  if (!line.starts_with(kStatusPrefix)) return std::nullopt;
  line.remove_prefix(kStatusPrefix.size());
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view code = line.substr(0, space);
  // "HTTP/1.1 +200 OK" gives 200. Only one sign is dropped, so "++200" fails the digit test, and
  // "HTTP/1.1 200" fails earlier for want of the space.
  if (code.starts_with('+')) code.remove_prefix(1);
  return decimal<std::uint16_t>(code);
}

// The result has at least one element, even for an empty head, so the caller may use front(). A
// head that ends in a blank line yields empty last elements, which the header loop skips.
std::vector<std::string_view> split_lines(std::string_view head) {
  std::vector<std::string_view> lines;
  for (;;) {
    const auto end = head.find(kCrLf);
    if (end == std::string_view::npos) {
      lines.push_back(head);
      return lines;
    }
    lines.push_back(head.substr(0, end));
    head.remove_prefix(end + kCrLf.size());
  }
}

}  // namespace

bool request_acceptable(std::string_view method, std::string_view path, std::size_t body_size,
                        std::optional<std::string_view> permit) {
  if (body_size > kRequestBodyLimit) return false;
  if (method != "GET" && method != "POST") return false;
  if (path.size() < 4 || !path.starts_with("/v1/")) return false;
  // Leaving out spaces and control bytes keeps the path from ending the request line early or
  // adding a header line.
  const bool printable = std::all_of(path.begin(), path.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 33 && byte <= 126;
  });
  if (!printable) return false;
  // The permit is written into a header line too; the strict UUID form keeps line breaks out of
  // it.
  return !permit || records::is_uuid_v4_text(*permit);
}

std::string host_value(const platform::SocketAddress& address) {
  const std::string port = std::to_string(address.port);
  if (address.family == platform::TcpFamily::ipv4) {
    return std::to_string(address.address[0]) + "." + std::to_string(address.address[1]) + "." +
           std::to_string(address.address[2]) + "." + std::to_string(address.address[3]) + ":" + port;
  }
  // Callers pass loopback addresses only: ::1 is the one IPv6 form.
  return "[::1]:" + port;
}

SecretBytes request_bytes(const RequestParts& parts) {
  const std::string length = std::to_string(parts.body.size());
  SecretBytes out;
  // The 256 bytes cover the fixed text, method, host, length and permit of an acceptable request,
  // so the buffer need not grow once it holds the token.
  out.reserve(256 + parts.path.size() + parts.token.size() + parts.body.size());
  for (const std::string_view piece :
       {parts.method, std::string_view(" "), parts.path, std::string_view(" HTTP/1.1\r\n"), std::string_view("Host: "),
        std::string_view(parts.host), kCrLf, std::string_view("Authorization: Bearer "), parts.token, kCrLf,
        std::string_view("Content-Type: application/json\r\n"), std::string_view("Content-Length: "),
        std::string_view(length), kCrLf, std::string_view("Connection: keep-alive\r\n")}) {
    out.append(piece);
  }
  if (parts.permit) {
    out.append("x-vorn-native-permit: ");
    out.append(*parts.permit);
    out.append(kCrLf);
  }
  out.append(kCrLf);
  out.append(parts.body);
  return out;
}

// The buffer may already hold part of the body: "A\r\n\r\nxy" gives 5. Each call searches from the
// start, so a blank line split between two reads is still found.
std::optional<std::size_t> head_length(std::span<const unsigned char> buffer) {
  const std::string_view text(reinterpret_cast<const char*>(buffer.data()), buffer.size());
  const auto end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  return end + 4;
}

std::optional<ResponseHead> parse_response_head(std::string_view head) {
  if (!records::is_valid_utf8(head)) return std::nullopt;
  const auto lines = split_lines(head);
  ResponseHead out;
  const auto status = status_of(lines.front());
  if (!status) return std::nullopt;
  out.status = *status;

  // The values are views into `head`; only the lower-cased names are copies.
  std::map<std::string, std::string_view> headers;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.empty()) continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // Only the value is trimmed. "Content-Length : 5" is stored under a name ending in a space, so
    // the length counts as missing and the head is refused.
    const auto [_, fresh] = headers.emplace(ascii_lower(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
    // A repeated name is refused even with an equal value, so there is never a choice between two
    // lengths.
    if (!fresh) return std::nullopt;
  }
  // The body is measured by content-length alone, so a reply that announces another transfer form
  // cannot be accepted.
  if (headers.contains("location") || headers.contains("transfer-encoding")) return std::nullopt;
  if (const auto connection = headers.find("connection");
      connection != headers.end() && ascii_lower(connection->second) == "close") {
    return std::nullopt;
  }
  const auto length = headers.find("content-length");
  if (length == headers.end()) return std::nullopt;
  const auto value = decimal<std::uint64_t>(length->second);
  // Compared as 64 bits before the narrowing below: 65536 passes and 65537 is refused.
  if (!value || *value > kResponseBodyLimit) return std::nullopt;
  out.content_length = static_cast<std::size_t>(*value);
  const auto type = headers.find("content-type");
  if (type == headers.end() ||
      (type->second != "application/json" && type->second != "application/json; charset=utf-8")) {
    return std::nullopt;
  }
  return out;
}

// The whole path is compared, so the shutdown path with a query added would expect 200.
std::uint16_t expected_status(std::string_view path) { return path == "/v1/daemon/shutdown" ? 202 : 200; }

}  // namespace vorn::client
