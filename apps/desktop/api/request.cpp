// The request rules of the daemon API client: methods, the path checks and the
// path as the daemon routes it, the daemon URL on its loopback origin, the header
// allow-list, the bearer and the JSON body.

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "api/api_client.hpp"
#include "common/percent.hpp"
#include "daemon/paths/pid_file.hpp"
#include "json/writer.hpp"
#include "records/forms.hpp"
#include "settings/text.hpp"
#include "web_url/web_url.hpp"

namespace vorn::desktop::api {
namespace {

constexpr std::string_view kNotLoopbackOrigin = "daemon endpoint must be a plain HTTP loopback origin";
constexpr std::string_view kInvalidPercent = "path contains invalid percent encoding";
constexpr std::string_view kInvalidCharacters = "path contains invalid characters";
// Enough for text that was encoded four times over; a path with a "%" left after the last pass is
// refused.
constexpr std::size_t kDecodePasses = 4;

constexpr std::array<std::string_view, 6> kMethods = {"GET", "POST", "PUT", "DELETE", "HEAD", "PATCH"};

// The team writes that may carry "idempotency-key", on the normalized path; "{id}"
// is one non-empty segment.
struct KeyRoute {
  std::string_view method;
  std::string_view path;
};
// A key sent on a route without a row here is dropped without an error, so a new write that relies
// on one must be added.
constexpr std::array<KeyRoute, 13> kIdempotentRoutes = {{
    {"GET", "/v1/team/ownership-transfers/accept"},
    {"POST", "/v1/team/folders"},
    {"POST", "/v1/team/invites"},
    {"POST", "/v1/team/invites/accept"},
    {"POST", "/v1/team/ownership-transfers"},
    {"POST", "/v1/team/ownership-transfers/accept"},
    {"POST", "/v1/team/invites/{id}/revoke"},
    {"POST", "/v1/team/ownership-transfers/{id}/cancel"},
    {"PATCH", "/v1/team/folders/{id}"},
    {"PATCH", "/v1/team/members/{id}"},
    {"DELETE", "/v1/team/folders/{id}"},
    {"DELETE", "/v1/team/members/{id}"},
    {"DELETE", "/v1/team/ownership-transfers/accept"},
}};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The C0 range, DEL and the C1 range; works on code points, so the bytes of a longer UTF-8
// sequence are not mistaken for C1 controls.
bool is_control(UChar32 c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// A control byte other than tab, or DEL: never allowed into a header line.
bool has_control_byte(std::string_view text) {
  // Bytes of 0x80 and more pass. CR and LF are what matters most: either inside a value would
  // break the header line apart.
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

// Whether every code point passes `allowed`; text that is not UTF-8 never does.
template <typename Allowed>
bool all_code_points(std::string_view text, Allowed allowed) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    // U8_NEXT moves `i` past the sequence it read and sets `c` negative when the bytes are
    // ill-formed, which is how text that is not UTF-8 fails.
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || !allowed(c)) return false;
  }
  return true;
}

// Cuts at every "/" and keeps empty parts, so "/v1/a" gives "", "v1" and "a", and an empty path
// gives one empty part. The parts are views into `path`, whose text must outlive them unchanged.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Runs one step past the end so that the last segment is pushed by the same branch as the
  // others.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Compares segment by segment, case included. "/v1/team/folders/{id}" matches
// "/v1/team/folders/7", both with five parts counting the leading empty one, but not
// "/v1/team/folders/7/x", which has six.
bool matches_route(std::string_view pattern, std::string_view path) {
  const auto want = segments(pattern);
  const auto have = segments(path);
  if (want.size() != have.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] == "{id}" ? have[i].empty() : want[i] != have[i]) return false;
  }
  return true;
}

// Expects the name in lower case and the method in upper case, as `build_request` prepares them;
// other spellings would not match.
bool header_allowed(std::string_view name, std::string_view method, std::string_view normalized) {
  if (name == "accept" || name == "content-type") return true;
  if (name != "idempotency-key") return false;
  return std::any_of(kIdempotentRoutes.begin(), kIdempotentRoutes.end(), [&](const KeyRoute& route) {
    return route.method == method && matches_route(route.path, normalized);
  });
}

// A URL without segments still yields "/", since a request line needs a path and the origin check
// compares with it.
std::string url_path(const WebUrl& url) {
  std::string out;
  for (const auto& segment : url.path) out += "/" + segment;
  return out.empty() ? "/" : out;
}

// 80 is the default port of http, so a URL that names it and one that leaves it out compare equal.
std::uint16_t url_port(const WebUrl& url) { return url.port.value_or(80); }

// The base alone: http, a loopback host, no user information, the path "/" and
// neither query nor fragment.
bool plain_loopback_origin(const WebUrl& base) {
  // The host is tested for presence before its text is read, so the order of these conditions
  // matters.
  return base.scheme == "http" && base.host && !base.host->text.empty() &&
         daemon::paths::is_loopback_host(base.host->text) && base.username.empty() && base.password.empty() &&
         url_path(base) == "/" && !base.query && !base.fragment;
}

Result<WebUrl, std::string> daemon_url(std::string_view base_url, std::string_view path,
                                       const std::optional<TextPairs>& query) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  auto url = parse_web_url(std::string(base_url) + std::string(path));
  if (!url) return fail("invalid daemon URL: " + url.error());
  const auto base = parse_web_url(base_url);
  if (!base) return fail(std::string("invalid daemon endpoint"));
  if (!plain_loopback_origin(*base) || url->scheme != base->scheme || !url->host ||
      url->host->text != base->host->text || url_port(*url) != url_port(*base)) {
    return fail(std::string(kNotLoopbackOrigin));
  }
  // The path is checked once more as the parser left it, because resolving it may have changed
  // what the raw text showed.
  VORN_TRY_VOID(check_api_path(url_path(*url)));
  // Only the `query` list supplies a query; one that came in with the path text is discarded.
  url->query.reset();
  if (query && !query->empty()) {
    std::string encoded;
    for (const auto& [name, value] : *query) {
      // Even a pair with an empty name and value adds "=", so the text is non-empty from the
      // second pair on and no separator is lost.
      if (!encoded.empty()) encoded += '&';
      append_form_encoded(encoded, name);
      encoded += '=';
      append_form_encoded(encoded, value);
    }
    url->query = std::move(encoded);
  }
  return url;
}

// Values JSON cannot carry: text that is not UTF-8, numbers that are not finite.
bool encodable(const json::JsonValue& value) {
  if (const auto* text = value.as_text()) return records::is_valid_utf8(*text);
  if (const auto* number = value.as_floating()) return std::isfinite(*number);
  if (const auto* list = value.as_list()) return std::all_of(list->begin(), list->end(), encodable);
  if (const auto* object = value.as_object()) {
    return std::all_of(object->begin(), object->end(), [](const json::JsonObject::Member& member) {
      return records::is_valid_utf8(member.first) && encodable(member.second);
    });
  }
  return true;
}

}  // namespace

void append_form_encoded(std::string& out, std::string_view text) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      // Works on bytes, so a character outside ASCII becomes several escapes: "a b&ü" in UTF-8 is
      // written as "a+b%26%C3%BC".
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
}

// Looks at the text as given and decodes nothing, so an escaped character counts as its "%" and
// digits here. The tests run in order, and the first that fails gives the error.
Result<void, std::string> check_api_path(std::string_view path) {
  if (path.find("://") != std::string_view::npos || path.starts_with("//")) {
    return fail(std::string("path must be relative to the daemon (no scheme or host)"));
  }
  if (path.find_first_of("?#") != std::string_view::npos) {
    return fail(std::string("path must not contain a query or fragment; use `query`"));
  }
  if (!all_code_points(path, [](UChar32 c) { return c != '\\' && !is_control(c) && !u_isUWhiteSpace(c); })) {
    return fail(std::string(kInvalidCharacters));
  }
  // Whole segments are compared, so "/v1/a..b" passes while "/v1/../b" does not.
  const auto parts = segments(path);
  if (std::find(parts.begin(), parts.end(), "..") != parts.end()) {
    return fail(std::string("path must not contain `..`"));
  }
  // The length test demands something after the prefix: "/v1/" has four characters and is refused,
  // "/v1/a" has five and passes.
  if (path == "/openapi.json" || (path.size() >= 5 && path.starts_with("/v1/"))) return {};
  return fail("path " + std::string(path) + " is outside the daemon API (/v1/... or /openapi.json)");
}

// Decodes first and resolves segments afterwards, so an escaped dot or slash acts like a plain
// one: "/v1/team//folders/%2e/7" becomes "/v1/team/folders/7". The steps cannot be swapped without
// changing which paths match.
Result<std::string, std::string> normalize_api_path(std::string_view path) {
  std::string decoded(path);
  for (std::size_t pass = 0; pass < kDecodePasses; ++pass) {
    auto next = percent_decode(decoded);
    if (!next || !records::is_valid_utf8(*next)) return fail(std::string(kInvalidPercent));
    const bool changed = *next != decoded;
    decoded = std::move(*next);
    // Stops once a pass changes nothing: "%252e" becomes "%2e", then ".", and the third pass ends
    // the loop.
    if (!changed) break;
  }
  if (decoded.find('%') != std::string::npos) {
    return fail(std::string("path contains excessive or invalid percent encoding"));
  }
  if (!all_code_points(decoded, [](UChar32 c) { return !is_control(c); })) return fail(std::string(kInvalidCharacters));
  // Without "?" or "#" the search returns npos, and the minimum keeps the full length.
  decoded.resize(std::min(decoded.find_first_of("?#"), decoded.size()));
  std::replace(decoded.begin(), decoded.end(), '\\', '/');
  // Holds views into `decoded`, which must not be altered from here until the result is joined.
  std::vector<std::string_view> kept;
  for (const auto segment : segments(decoded)) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // A ".." with nothing left to remove would climb above the root, so it is an error and not
      // ignored.
      if (kept.empty()) return fail(std::string("path escapes the daemon API"));
      kept.pop_back();
      continue;
    }
    kept.push_back(segment);
  }
  std::string normalized;
  for (const auto segment : kept) normalized += "/" + std::string(segment);
  return normalized.empty() ? std::string("/") : normalized;
}

// Does not run `check_api_path` on the raw path; the check inside `daemon_url` sees only the
// parsed one.
Result<std::string, std::string> check_daemon_origin(std::string_view base_url, std::string_view path,
                                                     const std::optional<TextPairs>& query) {
  auto url = daemon_url(base_url, path, query);
  if (!url) return fail(std::move(url.error()));
  return url->serialize();
}

// Validates method, path, URL, headers, token and body in that order and writes bytes only after
// all have passed, so a failure leaves no partial request.
Result<PreparedRequest, std::string> ApiClient::build_request(std::string_view base_url, const SecretBytes& token,
                                                              const ApiRequest& request) const {
  // Trimming and upper-casing come before the lookup, so " get " is taken as GET; `exchange` later
  // compares this form with "HEAD".
  std::string method(text::trim_white_space(request.method));
  std::transform(method.begin(), method.end(), method.begin(), ascii_upper);
  if (std::find(kMethods.begin(), kMethods.end(), method) == kMethods.end()) {
    return fail("unsupported HTTP method " + method);
  }
  VORN_TRY_VOID(check_api_path(request.path));
  auto url = daemon_url(base_url, request.path, request.query);
  if (!url) return fail(std::move(url.error()));
  // Used only for the header allow-list; the request line takes its path from `url`. A path that
  // cannot be normalized still ends the call, even without headers.
  auto normalized = normalize_api_path(request.path);
  if (!normalized) return fail(std::move(normalized.error()));

  TextPairs headers;
  for (const auto& [raw_name, raw_value] : request.headers.value_or(TextPairs{})) {
    std::string name(text::trim_white_space(raw_name));
    if (name.empty()) continue;
    std::transform(name.begin(), name.end(), name.begin(), ascii_lower);
    // Headers that are not allowed are skipped before their value is examined, so a bad value in
    // one of them raises no error.
    if (!header_allowed(name, method, *normalized)) continue;
    const std::string_view value = text::trim_white_space(raw_value);
    if (has_control_byte(value)) return fail("invalid value for header " + name);
    // A repeated name keeps its first position and takes the last value: "Accept: a" followed by
    // "ACCEPT: b" sends one line with b.
    const auto same = std::find_if(headers.begin(), headers.end(), [&](const auto& pair) { return pair.first == name; });
    if (same != headers.end()) {
      same->second = std::string(value);
    } else {
      headers.emplace_back(std::move(name), std::string(value));
    }
  }

  SecretBytes bearer(std::string_view("Bearer "));
  bearer.append(token.view());
  // The token goes into a header line as it is, so a control byte in it must end the call here.
  if (has_control_byte(bearer.view())) return fail(std::string("invalid token bytes"));

  // `body` is a view into this text or into the request's secret bytes, so both must stay in place
  // until the body is appended at the end.
  WipedText encoded;
  std::string_view body;
  if (request.body) {
    if (const auto* value = std::get_if<json::JsonValue>(&*request.body)) {
      // Checked before writing, so the encoder is not given text or numbers that JSON cannot
      // carry.
      if (!encodable(*value)) return fail(std::string("cannot encode request body"));
      encoded.text = json::to_compact_text(*value);
      body = encoded.text;
    } else {
      body = std::get<SecretBytes>(*request.body).view();
    }
  }

  const WebHost& host = *url->host;
  daemon::Origin origin;
  // The connecting side needs a bare literal address: "[::1]" has five characters, and taking
  // three from index 1 gives "::1". The Host header below keeps the URL's own spelling, brackets
  // included.
  origin.host = host.kind == WebHost::Kind::ipv6 ? host.text.substr(1, host.text.size() - 2)
                : host.kind == WebHost::Kind::domain ? std::string(daemon::paths::kDefaultHost)
                                                     : host.text;
  origin.port = url_port(*url);

  SecretBytes bytes;
  bytes.append(method + " " + url_path(*url) + (url->query ? "?" + *url->query : std::string()) +
               " HTTP/1.1\r\nHost: " + host.text + (url->port ? ":" + std::to_string(*url->port) : std::string()) +
               "\r\n");
  for (const auto& [name, value] : headers) bytes.append(name + ": " + value + "\r\n");
  bytes.append(std::string_view("Authorization: "));
  bytes.append(bearer.view());
  bytes.append(std::string_view("\r\n"));
  if (request.body) {
    // The length counts the bytes of `body`, and a body is sent with whatever method the caller
    // chose.
    bytes.append("Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n");
  } else if (method != "GET" && method != "HEAD") {
    // The remaining methods normally carry a body, so an explicit zero tells the daemon not to
    // expect one.
    bytes.append(std::string_view("Content-Length: 0\r\n"));
  }
  // One connection serves one request, so the daemon is asked to close it after the reply. The
  // blank line ends the head and must come directly before the body.
  bytes.append(std::string_view("Connection: close\r\n\r\n"));
  bytes.append(body);
  return PreparedRequest{std::move(origin), std::move(method), std::move(bytes)};
}

}  // namespace vorn::desktop::api
