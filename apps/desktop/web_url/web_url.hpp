#pragma once

// Web addresses as browsers read them: the WHATWG URL parser for absolute URLs
// (no base URL), and its serialisation. What the page hands to `open_path` is
// judged on this parse and opened as this serialisation, so the host that was
// checked is the host the browser goes to.
//
// Covered: special and other schemes, credentials, host parsing (domains lower-cased
// and mapped by IDNA, IPv4 in all its number forms, IPv6, opaque hosts), ports with
// the default port dropped, dot segments, and the percent-encode sets of user
// information, path, query and fragment. Not covered: the Windows drive-letter
// quirks of file URLs, which only change how such a path is written.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace vorn::desktop {

struct WebHost {
  enum class Kind { domain, ipv4, ipv6, opaque, empty };
  Kind kind = Kind::empty;
  std::string text;                   // serialised: lower-case domain, dotted IPv4, [IPv6]
  std::uint32_t ipv4 = 0;             // kind ipv4
  std::array<std::uint16_t, 8> ipv6{};  // kind ipv6
};

struct WebUrl {
  std::string scheme;  // lower case
  std::string username;
  std::string password;
  std::optional<WebHost> host;
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  bool opaque_path = false;           // "mailto:x": the path is one text
  std::vector<std::string> path;      // segments; one element when opaque
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  [[nodiscard]] std::string serialize() const;
};

// Parses an absolute URL. The error is a short text saying what is wrong.
Result<WebUrl, std::string> parse_web_url(std::string_view input);

}  // namespace vorn::desktop
