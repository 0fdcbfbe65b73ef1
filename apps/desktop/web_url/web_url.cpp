/*
 * Turns an absolute URL into a WebUrl and back into text. parse_web_url trims the input, reads the
 * scheme, cuts fragment and query off the end, and gives the rest to parse_authority and then
 * parse_path; parse_authority passes the host text on to parse_host. Each stage fills its own
 * fields of the one WebUrl. The scheme has to be set first, because is_special and default_port
 * steer the later stages. Text is stored already percent-encoded, so serialize only joins the
 * pieces.
 */
#include "web_url/web_url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <cstdio>

namespace vorn::desktop {
namespace {

constexpr std::string_view kInvalidPort = "invalid port number";
constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
constexpr std::string_view kInvalidDomainChar = "invalid domain character";
constexpr std::string_view kEmptyHost = "empty host";

std::unexpected<std::string> failure(std::string_view why) { return std::unexpected(std::string(why)); }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that passed is_hex. Setting bit 0x20 folds upper case onto lower: 'B' (0x42)
// becomes 'b' (0x62) and gives 11.
int hex_value(char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// "file" is named apart because it has no default port, yet it shares the special rules, such as a
// backslash separating path segments.
bool is_special(std::string_view scheme) { return scheme == "file" || default_port(scheme).has_value(); }

// ---- percent-encoding ----

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

bool in_set(unsigned char c, EncodeSet set) {
  // Control bytes, DEL and everything from 0x80 up belong to every set, so the switch decides on
  // printable ASCII alone. "%" is in no set: an escape already in the input stays as it is, and
  // "%41" does not become "%2541".
  if (c < 0x20 || c > 0x7e) return true;
  auto any_of = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::c0_control: return false;
    case EncodeSet::fragment: return any_of(" \"<>`");
    case EncodeSet::query: return any_of(" \"#<>");
    case EncodeSet::special_query: return any_of(" \"#<>'");
    case EncodeSet::path: return any_of(" \"#<>?`{}");
    // Covers the characters that divide an authority, so a stored name or password cannot end
    // early when the serialised URL is parsed again.
    case EncodeSet::userinfo: return any_of(" \"#<>?`{}/:;=@[\\]^|");
  }
  return true;
}

// Bytes of 0x80 and above are the UTF-8 of a code point outside ASCII: each is
// encoded, as UTF-8 percent-encoding does.
std::string percent_encode(std::string_view text, EncodeSet set) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (!in_set(c, set)) {
      out += ch;
      continue;
    }
    // Room for "%", two digits and the terminator. The value comes from an unsigned char, because
    // a negative char would print as more than two digits.
    char escaped[4];
    std::snprintf(escaped, sizeof escaped, "%%%02X", c);
    out += escaped;
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits after it is copied unchanged; in a domain, parse_host refuses
    // it later. Text is decoded once only: "%2541" gives "%41".
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// ---- IPv4 ----

// One part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal. Values that
// do not fit 32 bits come back as 2^32, which every range check refuses.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  // A bare "0x" has no digits left at this point and reads as 0.
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = -1;
    if (radix == 16 && is_hex(c)) digit = hex_value(c);
    if (radix == 10 && is_digit(c)) digit = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    if (digit < 0) return std::nullopt;
    // Capping after each digit keeps the product far below 2^64, so a long number cannot wrap
    // round to a small one. Once at 2^32 the value stays there.
    value = std::min<std::uint64_t>(value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit),
                                    std::uint64_t{1} << 32);
  }
  return value;
}

// The loop runs one step past the end to push the last part, so the result has at least one
// element and callers may use back() unchecked. "a..b" gives "a", "" and "b". The parts are views
// into the text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == separator) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// A host whose last label is a number is an IPv4 address, or nothing.
bool ends_in_a_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    // One trailing dot is allowed, so "1.2.3.4." is judged by its "4". The empty host is a single
    // empty part and no number.
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  // Digits alone are enough, even where ipv4_number refuses them: "09" is not valid octal, but the
  // host must still go to parse_ipv4 and fail there instead of passing as a domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

Result<std::uint32_t, std::string> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return failure(kInvalidIpv4);
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = ipv4_number(part);
    if (!number) return failure(kInvalidIpv4);
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return failure(kInvalidIpv4);
  }
  // The last number fills all bytes the earlier parts leave over. "127.1" has two parts, so its
  // last number must be below 2^24; 127 is shifted by 24 bits and 1 is added, which gives
  // 127.0.0.1. With one to four parts the shift stays between 8 and 32.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return failure(kInvalidIpv4);
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string ipv4_text(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
         std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

// ---- IPv6 ----

Result<std::array<std::uint16_t, 8>, std::string> parse_ipv6(std::string_view text) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  // Index of the first piece after "::", once one is seen. The "::" itself takes up one piece,
  // which stays zero.
  std::optional<std::size_t> compress;
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return k < text.size() ? text[k] : '\0'; };
  if (at(i) == ':') {
    if (at(i + 1) != ':') return failure(kInvalidIpv6);
    i += 2;
    compress = ++piece;
  }
  while (i < text.size()) {
    if (piece == 8) return failure(kInvalidIpv6);
    // The ":" that ends a piece is consumed together with it below, so a ":" found here is the
    // second of a pair. Only one "::" can be allowed, since two would leave open how many zeros
    // each stands for.
    if (at(i) == ':') {
      if (compress) return failure(kInvalidIpv6);
      ++i;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_hex(at(i))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(i)));
      ++i;
      ++length;
    }
    if (at(i) == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0 || piece > 6) return failure(kInvalidIpv6);
      // These digits were read as hexadecimal, so step back and read them again as decimal.
      i -= length;
      int numbers_seen = 0;
      while (i < text.size()) {
        if (numbers_seen > 0) {
          if (at(i) != '.' || numbers_seen >= 4) return failure(kInvalidIpv6);
          ++i;
        }
        if (!is_digit(at(i))) return failure(kInvalidIpv6);
        std::optional<unsigned> part;
        while (is_digit(at(i))) {
          const auto digit = static_cast<unsigned>(at(i) - '0');
          if (part && *part == 0) return failure(kInvalidIpv6);  // a leading zero
          part = part ? *part * 10 + digit : digit;
          if (*part > 255) return failure(kInvalidIpv6);
          ++i;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return failure(kInvalidIpv6);
      break;
    }
    if (at(i) == ':') {
      ++i;
      // A single ":" at the end is refused, as in "1:". In "1::" another ":" follows, and the next
      // round takes it as the compression.
      if (i == text.size()) return failure(kInvalidIpv6);
    } else if (i < text.size()) {
      return failure(kInvalidIpv6);
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  // Pieces read after "::" stand directly behind it and are now moved to the end. "1::2" arrives
  // as 1, 0, 2 with compress 2 and piece 3, so one swap carries the 2 to index 7. Without "::" all
  // eight pieces must have been written.
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return failure(kInvalidIpv6);
  }
  return address;
}

std::string ipv6_text(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written "::".
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    // Being strict, the comparison keeps the first of equal runs, and the starting length of 1
    // leaves a lone zero piece written out. If no run qualifies, best_start stays 8, which no
    // index matches.
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      // A piece before the run has already written its own ":", so only a run at the very start
      // writes both. The pieces of "1::2" give "[1::2]".
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    char piece[8];
    std::snprintf(piece, sizeof piece, "%x", address[i]);
    out += piece;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// ---- hosts ----

bool forbidden_host_code_point(char c) {
  // The length is given because the list starts with a NUL, at which a plain literal would end.
  return std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17).find(c) != std::string_view::npos;
}

bool forbidden_domain_code_point(char c) {
  const auto u = static_cast<unsigned char>(c);
  return forbidden_host_code_point(c) || u <= 0x1f || c == '%' || u == 0x7f;
}

// Domain to ASCII: IDNA's UTS 46 processing, not transitional, without the hyphen
// and DNS length checks. Plain ASCII names without punycode labels need only
// lower-casing.
Result<std::string, std::string> domain_to_ascii(std::string_view domain) {
  const bool ascii = std::none_of(domain.begin(), domain.end(), [](char c) { return (c & 0x80) != 0; });
  bool punycode = false;
  // An "xn--" label is ASCII but stands for other characters, so it has to pass the IDNA checks
  // too.
  for (auto label : split(domain, '.')) {
    punycode = punycode || (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' &&
                            label[2] == '-' && label[3] == '-');
  }
  if (ascii && !punycode) {
    std::string out(domain);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    if (out.empty()) return failure(kEmptyHost);
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
  if (U_FAILURE(status)) return failure("international domain names unavailable");
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                                static_cast<int32_t>(out.size()), &info, &status);
  uidna_close(idna);
  // Masking these lets empty and overlong labels pass here just as they do in the plain ASCII
  // branch above.
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return failure("invalid international domain name");
  out.resize(static_cast<std::size_t>(length));
  // A name made up only of characters that the mapping drops, such as soft hyphens, ends up empty.
  if (out.empty()) return failure(kEmptyHost);
  return out;
}

Result<WebHost, std::string> parse_host(std::string_view input, bool special) {
  WebHost host;
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return failure(kInvalidIpv6);
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(address.error());
    host.kind = WebHost::Kind::ipv6;
    host.ipv6 = *address;
    host.text = ipv6_text(*address);
    return host;
  }
  if (!special) {
    for (char c : input) {
      if (forbidden_host_code_point(c)) return failure(kInvalidDomainChar);
    }
    host.kind = input.empty() ? WebHost::Kind::empty : WebHost::Kind::opaque;
    host.text = percent_encode(input, EncodeSet::c0_control);
    return host;
  }
  // Decoding and mapping come before the checks because both can bring forth characters that
  // matter: "a%2Fb" turns into "a/b" and is refused, and full-width digits turn into ASCII ones
  // that the IPv4 test then sees.
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return std::unexpected(ascii.error());
  for (char c : *ascii) {
    if (forbidden_domain_code_point(c)) return failure(kInvalidDomainChar);
  }
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return std::unexpected(address.error());
    host.kind = WebHost::Kind::ipv4;
    host.ipv4 = *address;
    host.text = ipv4_text(*address);
    return host;
  }
  host.kind = WebHost::Kind::domain;
  host.text = std::move(*ascii);
  return host;
}

// ---- authority and path ----

Result<void, std::string> parse_authority(std::string_view authority, WebUrl& url) {
  const bool special = is_special(url.scheme);
  if (url.scheme == "file") {
    // A file URL's authority is a host alone; "localhost" is its empty host.
    if (authority.empty()) {
      url.host = WebHost{};
      return {};
    }
    auto host = parse_host(authority, true);
    if (!host) return std::unexpected(host.error());
    url.host = host->text == "localhost" ? WebHost{} : std::move(*host);
    return {};
  }
  // Everything up to the last "@" is user information; an earlier "@" belongs to it.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto info = authority.substr(0, at);
    // The first ":" ends the name and later ones belong to the password: "a:b:c@h" gives the name
    // "a" and the password "b%3Ac".
    const auto colon = info.find(':');
    url.username = percent_encode(info.substr(0, colon), EncodeSet::userinfo);
    if (colon != std::string_view::npos) url.password = percent_encode(info.substr(colon + 1), EncodeSet::userinfo);
    authority.remove_prefix(at + 1);
    if (authority.empty()) return failure(kEmptyHost);
  }
  // The port starts at the first ":" outside brackets.
  std::size_t colon = std::string_view::npos;
  // Tracking brackets keeps the colons of an IPv6 address out of the search, so "[::1]:8080"
  // splits before 8080.
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  const auto host_text = authority.substr(0, colon);
  if (special && host_text.empty()) return failure(kEmptyHost);
  auto host = parse_host(host_text, special);
  if (!host) return std::unexpected(host.error());
  url.host = std::move(*host);
  if (colon != std::string_view::npos) {
    const auto port_text = authority.substr(colon + 1);
    std::uint64_t port = 0;
    for (char c : port_text) {
      if (!is_digit(c)) return failure(kInvalidPort);
      port = port * 10 + static_cast<std::uint64_t>(c - '0');
      // Checked after each digit, so the number cannot overflow however long the text is; leading
      // zeros are accepted.
      if (port > 65535) return failure(kInvalidPort);
    }
    // "h:" with nothing after the colon counts as having no port. A scheme without a default
    // compares unequal to every number, so its port is kept.
    if (!port_text.empty() && default_port(url.scheme) != static_cast<std::uint16_t>(port)) {
      url.port = static_cast<std::uint16_t>(port);
    }
  }
  return {};
}

// Segments are compared after percent-encoding, which leaves "%" alone, so the escaped spellings
// of a dot still arrive here as they were typed.
bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

bool is_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  std::string folded(s);
  std::transform(folded.begin(), folded.end(), folded.begin(), lower);
  return folded == ".%2e" || folded == "%2e." || folded == "%2e%2e";
}

// The path state over the text after the authority, up to "?" or "#".
void parse_path(std::string_view text, WebUrl& url) {
  const bool special = is_special(url.scheme);
  auto separator = [special](char c) { return c == '/' || (special && c == '\\'); };
  if (!text.empty() && separator(text.front())) {
    text.remove_prefix(1);
  } else if (text.empty() && !special) {
    return;
  }
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && !separator(text[i])) continue;
    const bool last = i == text.size();
    const std::string segment = percent_encode(text.substr(start, i - start), EncodeSet::path);
    if (is_double_dot(segment)) {
      // At the root there is nothing to remove and ".." just disappears. A dot segment in last
      // place leaves an empty segment behind, which keeps the trailing slash: "/a/b/.." becomes
      // "/a/".
      if (!url.path.empty()) url.path.pop_back();
      if (last) url.path.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) url.path.emplace_back();
    } else {
      url.path.push_back(segment);
    }
    start = i + 1;
  }
}

}  // namespace

Result<WebUrl, std::string> parse_web_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, and so does every tab and line break.
  auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!raw.empty() && c0_or_space(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && c0_or_space(raw.back())) raw.remove_suffix(1);
  std::string input;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  std::string_view rest = input;

  WebUrl url;
  std::size_t colon = 0;
  while (colon < rest.size() && rest[colon] != ':' &&
         (is_alpha(rest[colon]) || (colon > 0 && (is_digit(rest[colon]) || rest[colon] == '+' ||
                                                  rest[colon] == '-' || rest[colon] == '.')))) {
    ++colon;
  }
  // "example.com/x" fails here for want of a scheme, but "example.com:80" passes, with
  // "example.com" as its scheme and "80" as an opaque path.
  if (colon == 0 || colon == rest.size() || rest[colon] != ':') return failure("relative URL without a base");
  url.scheme = std::string(rest.substr(0, colon));
  std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(), lower);
  rest.remove_prefix(colon + 1);
  const bool special = is_special(url.scheme);

  // The fragment, then the query, come off the end.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    // The fragment is cut first because a "?" behind the "#" belongs to it. An empty fragment or
    // query is still stored, so its "#" or "?" comes back in serialize.
    url.fragment = percent_encode(rest.substr(hash + 1), EncodeSet::fragment);
    rest = rest.substr(0, hash);
  }
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    url.query = percent_encode(rest.substr(question + 1), special ? EncodeSet::special_query : EncodeSet::query);
    rest = rest.substr(0, question);
  }

  auto separator = [special](char c) { return c == '/' || (special && c == '\\'); };
  bool authority = false;
  if (special && url.scheme != "file") {
    // Any number of slashes (either way round) leads to the authority.
    while (!rest.empty() && separator(rest.front())) rest.remove_prefix(1);
    authority = true;
  } else if (rest.size() >= 2 && separator(rest[0]) && separator(rest[1])) {
    rest.remove_prefix(2);
    authority = true;
  }
  if (authority) {
    std::size_t end = 0;
    while (end < rest.size() && !separator(rest[end])) ++end;
    VORN_TRY_VOID(parse_authority(rest.substr(0, end), url));
    rest.remove_prefix(end);
  } else if (url.scheme == "file") {
    url.host = WebHost{};
  }
  // With no host and no leading "/", the rest is one text in which slashes and dots mean nothing:
  // "mailto:a/../b" stays as it is.
  if (!special && !url.host && (rest.empty() || rest.front() != '/')) {
    url.opaque_path = true;
    url.path = {percent_encode(rest, EncodeSet::c0_control)};
    return url;
  }
  parse_path(rest, url);
  return url;
}

std::string WebUrl::serialize() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host->text;
    if (port) out += ":" + std::to_string(*port);
  }
  if (opaque_path) {
    out += path.empty() ? std::string() : path.front();
  } else {
    // Without a host, a path that starts with an empty segment would read as "//host".
    if (!host && path.size() > 1 && path.front().empty()) out += "/.";
    for (const auto& segment : path) out += "/" + segment;
  }
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

}  // namespace vorn::desktop
