/*
 * Checks URL parsing by round trip: each input string goes through parse_web_url, and either the
 * serialised result or the error text is compared with the expected string. The tests are tables
 * of rows fed to one shared helper, which folds both outcomes into a single string. The tables
 * cover special schemes, the kinds of host, and schemes that keep their text. The rows share no
 * state, so their order does not matter.
 */
#include "web_url/web_url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::desktop {
namespace {

struct Case {
  std::string input;
  std::string expected;  // the serialisation, or "!" followed by the error
};

void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto url = parse_web_url(c.input);
    // A serialised URL starts with a letter of its scheme, so the "!" prefix keeps an error from
    // being mistaken for a URL.
    const std::string got = url ? url->serialize() : "!" + url.error();
    // EXPECT lets the remaining rows run after a mismatch, and the input is printed because every
    // row fails on this same line.
    EXPECT_EQ(got, c.expected) << "input: " << c.input;
  }
}

// Default ports vanish (443 for https, 80 for http and ws, 21 for ftp) while 8080 stays.
// Backslashes count as slashes, and %2e%2E counts as "..", so /a/%2e%2E/b/. drops a and ends as
// /b/. An empty query or fragment keeps its delimiter.
TEST(WebUrl, serialises_special_urls_as_browsers_do) {
  expect_cases({
      {"https://github.com/a b", "https://github.com/a%20b"},
      {"https://GitHub.com:443/x", "https://github.com/x"},
      {"HTTP://Example.COM:80", "http://example.com/"},
      {"http://example.com:8080/", "http://example.com:8080/"},
      {"ws://h:80/", "ws://h/"},
      {"ftp://h:21/", "ftp://h/"},
      {"https://h:/", "https://h/"},
      {"https://:@github.com/", "https://github.com/"},
      {"https://u:p@h/", "https://u:p@h/"},
      {"https://u@h/", "https://u@h/"},
      {"https://a@b@h/", "https://a%40b@h/"},
      {"https://u;x:p w@h/", "https://u%3Bx:p%20w@h/"},
      {"https:github.com", "https://github.com/"},
      {"https:\\\\github.com\\a\\b", "https://github.com/a/b"},
      {"https://h/a/./b/../c", "https://h/a/c"},
      {"https://h/a/%2e%2E/b/.", "https://h/b/"},
      {"https://h/..", "https://h/"},
      {"https://h/a?b c'd#e f`g", "https://h/a?b%20c%27d#e%20f%60g"},
      {"https://h/{x}\"<>`", "https://h/%7Bx%7D%22%3C%3E%60"},
      {"https://h/caf\xc3\xa9", "https://h/caf%C3%A9"},
      {"https://h/%41%zz", "https://h/%41%zz"},
      {"  https://h/\ta\nb\r  ", "https://h/ab"},
      {"https://vorn%2Eexample/", "https://vorn.example/"},
      {"https://vorn.example\\@evil.test/", "https://vorn.example/@evil.test/"},
      {"https://h#a#b", "https://h/#a#b"},
      {"https://h?#", "https://h/?#"},
  });
}

TEST(WebUrl, parses_hosts_by_their_kind) {
  expect_cases({
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://127.0.0.1./", "http://127.0.0.1/"},
      {"http://0x/", "http://0.0.0.0/"},
      {"http://1.2.3.256/", "!invalid IPv4 address"},
      {"http://256.1.1.1/", "!invalid IPv4 address"},
      {"http://1.2.3.4.5/", "!invalid IPv4 address"},
      {"http://1.2.3.09/", "!invalid IPv4 address"},
      {"http://4294967296/", "!invalid IPv4 address"},
      {"http://foo.0x1g/", "http://foo.0x1g/"},
      {"http://[::1]:27100/", "http://[::1]:27100/"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
      {"http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8]/"},
      {"http://[::1/", "!invalid IPv6 address"},
      {"http://[1::2::3]/", "!invalid IPv6 address"},
      {"http://[::01.2.3.4]/", "!invalid IPv6 address"},
      {"http://[12345::]/", "!invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7]/", "!invalid IPv6 address"},
      {"https://B\xc3\x9c" "CHER.example/", "https://xn--bcher-kva.example/"},
      {"https://\xef\xbd\x87ithub.com/", "https://github.com/"},
      {"https://xn--a.example/", "!invalid international domain name"},
      {"http://exa mple.com/", "!invalid domain character"},
      {"http://a%00b/", "!invalid domain character"},
      {"http://a<b/", "!invalid domain character"},
      {"https:///x", "https://x/"},
      {"https://?x", "!empty host"},
      {"https://u@/x", "!empty host"},
      {"https://h:99999/", "!invalid port number"},
      {"https://h:8a/", "!invalid port number"},
  });
}

// For foo the host's case, the port and the backslash stay, whereas file lowers the host's case
// and drops localhost. A scheme must begin with a letter, so 1http counts as relative.
TEST(WebUrl, keeps_other_schemes_as_written) {
  expect_cases({
      {"file:///etc/passwd", "file:///etc/passwd"},
      {"file://localhost/x", "file:///x"},
      {"file://Server/x", "file://server/x"},
      {"foo://Host:7/a\\b?q", "foo://Host:7/a\\b?q"},
      {"foo://", "foo://"},
      {"mailto:a b@x", "mailto:a b@x"},
      {"foo:bar://x", "foo:bar://x"},
      {"foo://a b/", "!invalid domain character"},
      {"//github.com/", "!relative URL without a base"},
      {"1http://h/", "!relative URL without a base"},
      {"no scheme", "!relative URL without a base"},
  });
}

}  // namespace
}  // namespace vorn::desktop
