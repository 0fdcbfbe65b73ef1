// The request rules of ApiClient::build_request, read back from the prepared bytes
// with Beast's request parser: methods, path checks and normalization, the daemon
// URL on its loopback origin, the query, the header allow-list and the JSON body.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "daemon_call_fixture.hpp"

namespace {

using namespace vorn::desktop;
namespace json = vorn::json;
using api::ApiRequest;
using api::TextPairs;

// Checks what build_request makes of a request, either an exact error text or the exact request,
// without opening a connection. The small builders assemble the expected header lines, target and
// origin, so a case states little more than what sets it apart. The table's loop builds each
// request with the same token, compares the error if one is expected, and otherwise reads the
// bytes back twice: parse_request proves them one well-formed request, and head_lines shows the
// order of the header lines. The last test calls check_daemon_origin directly and compares its URL
// or its error.
constexpr std::string_view kBase = "http://127.0.0.1:27100";
// Follows the path as it stands after normalization: /v1/%2e%2e/%2e%2e/x is reported as /x, not as
// the caller wrote it.
constexpr std::string_view kOutside = " is outside the daemon API (/v1/... or /openapi.json)";
constexpr std::string_view kNotLoopback = "daemon endpoint must be a plain HTTP loopback origin";

struct Sent {
  std::string method;
  // Path and query as they stand in the request line, still percent-encoded.
  std::string target;
  TextPairs fields;  // every header line, in the order sent
  std::string body;
  std::string origin_host;
  std::uint16_t origin_port = 27100;
};

struct Case {
  std::string what;
  ApiRequest request;
  std::variant<std::string, Sent> expected;  // the error text, or what goes out
  // Stands last so that a case can leave it out; the cases about bases give their own.
  std::string base = std::string(kBase);
};

// The header lines of a request to 127.0.0.1:27100 with the test's token: Host,
// the caller's allowed headers, Authorization, the body's or the bare request's
// lines, Connection.
TextPairs fields(TextPairs callers = {}, TextPairs content = {}, std::string host = "127.0.0.1:27100") {
  // The order counts, because the lines are compared as a whole vector in the order sent. The
  // caller's headers go before Authorization, the content lines after it.
  TextPairs all{{"Host", std::move(host)}};
  all.insert(all.end(), callers.begin(), callers.end());
  all.emplace_back("Authorization", "Bearer tok");
  all.insert(all.end(), content.begin(), content.end());
  all.emplace_back("Connection", "close");
  return all;
}
// Expected on a POST, PATCH or PUT without a body; the GET cases expect no Content-Length at all.
const TextPairs kNoBody = {{"Content-Length", "0"}};

Sent get(std::string target, TextPairs callers = {}) { return {"GET", std::move(target), fields(std::move(callers)), {}, "127.0.0.1"}; }
Sent post(std::string target, TextPairs callers = {}) {
  return {"POST", std::move(target), fields(std::move(callers), kNoBody), {}, "127.0.0.1"};
}
Sent at_host(std::string host, std::string origin_host) {
  // The first host includes the port and, for IPv6, the brackets, as the Host line needs them; the
  // second is the bare host of the origin.
  return {"GET", "/v1/x", fields({}, {}, std::move(host)), {}, std::move(origin_host)};
}

// The header lines as they stand in the request head; Beast's field list keeps
// lines of one name together, not in the order they were sent.
TextPairs head_lines(std::string_view bytes) {
  TextPairs lines;
  // The cut also takes the CRLF that ends the last header line, so that line stands in `head`
  // without a line end.
  std::string_view head = bytes.substr(0, bytes.find("\r\n\r\n"));
  // Skips the request line with its CRLF. Removing more than the view holds is undefined, hence
  // the min here and at the end of the loop.
  head.remove_prefix(std::min(head.size(), head.find("\r\n") + 2));
  while (!head.empty()) {
    // On the last line find returns npos, and substr then takes all that is left.
    const auto line = head.substr(0, head.find("\r\n"));
    const auto colon = line.find(": ");
    lines.emplace_back(line.substr(0, colon), line.substr(std::min(line.size(), colon + 2)));
    head.remove_prefix(std::min(head.size(), line.size() + 2));
  }
  return lines;
}

ApiRequest with_headers(std::string method, std::string path, TextPairs headers) {
  // nullopt means no query was given, as opposed to an empty list of pairs; the body keeps its
  // default.
  return {std::move(method), std::move(path), std::nullopt, std::move(headers)};
}

json::JsonValue body_b1_a_true() {
  json::JsonObject body;
  // Inserted as b, then a, while the expected text has a first, so output that merely followed the
  // order of insertion would fail.
  body.insert("b", 1);
  body.insert("a", json::JsonList{true});
  return body;
}

TEST(ApiClientRequest, requests_are_built_by_the_request_rules) {
  // Whether this header goes out depends on method and path. A POST to /v1/team/folders and a
  // PATCH of /v1/team/members/m1 keep it; a PUT on a folder, a path below a member, or two
  // segments where one id belongs lose it, without an error.
  const TextPairs key = {{"Idempotency-Key", "k1"}};
  // The caller's allowed headers go out with their names in lower case, unlike the lines the
  // client adds itself.
  const TextPairs key_sent = {{"idempotency-key", "k1"}};
  const std::string body = R"({"a":[true],"b":1})";
  // 18 is the length of the body above in bytes: 10 for the a member, 5 for the b member, the
  // comma and the two braces.
  const TextPairs json_lines = {{"Content-Type", "application/json"}, {"Content-Length", "18"}};
  const std::vector<Case> cases = {
      // Methods.
      {"a method with blanks around", {" patch ", "/v1/x"}, Sent{"PATCH", "/v1/x", fields({}, kNoBody), {}, "127.0.0.1"}},
      {"options", {"options", "/v1/x"}, "unsupported HTTP method OPTIONS"},
      {"no method", {"", "/v1/x"}, "unsupported HTTP method "},
      // Paths.
      {"the bare prefix", {"GET", "/v1/"}, "path /v1/" + std::string(kOutside)},
      {"a daemon path", {"GET", "/v1/x"}, get("/v1/x")},
      {"the API description", {"GET", "/openapi.json"}, get("/openapi.json")},
      {"the API description with a slash", {"GET", "/openapi.json/"}, "path /openapi.json/" + std::string(kOutside)},
      {"another version", {"GET", "/v2/x"}, "path /v2/x" + std::string(kOutside)},
      {"a network path", {"GET", "//x"}, "path must be relative to the daemon (no scheme or host)"},
      {"a scheme inside", {"GET", "/v1/a://b"}, "path must be relative to the daemon (no scheme or host)"},
      {"a query", {"GET", "/v1/x?a=1"}, "path must not contain a query or fragment; use `query`"},
      {"a fragment", {"GET", "/v1/x#a"}, "path must not contain a query or fragment; use `query`"},
      {"a dot-dot segment", {"GET", "/v1/a/../b"}, "path must not contain `..`"},
      {"an encoded dot-dot segment", {"GET", "/v1/a/%2e%2e/b"}, get("/v1/b")},
      {"encoded dot-dots out of the API", {"GET", "/v1/%2e%2e/%2e%2e/x"}, "path /x" + std::string(kOutside)},
      {"encoded slashes climbing out", {"GET", "/v1/..%2f..%2fx"}, "path escapes the daemon API"},
      {"a doubly encoded question mark cut for the header rule",
       with_headers("POST", "/v1/team/folders%253F", key), post("/v1/team/folders%253F", key_sent)},
      {"a blank encoded five times", {"GET", "/v1/x%2525252520"}, "path contains excessive or invalid percent encoding"},
      {"an invalid escape", {"GET", "/v1/%zz"}, "path contains invalid percent encoding"},
      {"an encoded byte that is not UTF-8", {"GET", "/v1/%ff"}, "path contains invalid percent encoding"},
      {"a raw blank", {"GET", "/v1/a b"}, "path contains invalid characters"},
      {"an encoded blank", {"GET", "/v1/a%20b"}, get("/v1/a%20b")},
      // Bases.
      {"a base with a trailing slash", {"GET", "/v1/x"}, get("/v1/x"), std::string(kBase) + "/"},
      {"https", {"GET", "/v1/x"}, std::string(kNotLoopback), "https://127.0.0.1:27100"},
      {"a private network address", {"GET", "/v1/x"}, std::string(kNotLoopback), "http://10.0.0.1:27100"},
      {"a user name", {"GET", "/v1/x"}, std::string(kNotLoopback), "http://user@127.0.0.1:27100"},
      {"a path after the port", {"GET", "/v1/x"}, std::string(kNotLoopback), "http://127.0.0.1:27100/api"},
      {"IPv6 loopback", {"GET", "/v1/x"}, at_host("[::1]:27100", "::1"), "http://[::1]:27100"},
      {"localhost in capitals", {"GET", "/v1/x"}, at_host("localhost:27100", "127.0.0.1"), "http://LOCALHOST:27100"},
      {"a short IPv4 form", {"GET", "/v1/x"}, at_host("127.0.0.1:27100", "127.0.0.1"), "http://127.1:27100"},
      {"IPv4-mapped loopback", {"GET", "/v1/x"}, at_host("[::ffff:7f00:1]:27100", "::ffff:7f00:1"),
       "http://[::ffff:127.0.0.1]:27100"},
      // Query.
      {"query pairs", {"GET", "/v1/events", TextPairs{{"after", "5"}, {"a b", "c&d"}}}, get("/v1/events?after=5&a+b=c%26d")},
      {"an empty query", {"GET", "/v1/x", TextPairs{}}, get("/v1/x")},
      // Headers.
      {"only allowed headers", with_headers("GET", "/v1/x", {{"Accept", "application/json"}, {"X-Other", "1"}}),
       get("/v1/x", {{"accept", "application/json"}})},
      {"a later header replacing an earlier one", with_headers("GET", "/v1/x", {{"Accept", "a"}, {" ACCEPT ", "b"}}),
       get("/v1/x", {{"accept", "b"}})},
      {"a key on a team folder post", with_headers("POST", "/v1/team/folders", key), post("/v1/team/folders", key_sent)},
      {"a key on a member patch", with_headers("PATCH", "/v1/team/members/m1", key),
       Sent{"PATCH", "/v1/team/members/m1", fields(key_sent, kNoBody), {}, "127.0.0.1"}},
      {"a key on a folder put", with_headers("PUT", "/v1/team/folders/a1", key),
       Sent{"PUT", "/v1/team/folders/a1", fields({}, kNoBody), {}, "127.0.0.1"}},
      {"a key below a member", with_headers("PATCH", "/v1/team/members/m1/x", key),
       Sent{"PATCH", "/v1/team/members/m1/x", fields({}, kNoBody), {}, "127.0.0.1"}},
      {"a key with two segments for one id", with_headers("POST", "/v1/team/invites/i1/x/revoke", key),
       post("/v1/team/invites/i1/x/revoke")},
      {"a line feed inside a value", with_headers("GET", "/v1/x", {{"Accept", "a\nb"}}), "invalid value for header accept"},
      {"a tab inside a value", with_headers("GET", "/v1/x", {{"Accept", "a\tb"}}), get("/v1/x", {{"accept", "a\tb"}})},
      {"white space around a value", with_headers("GET", "/v1/x", {{"Accept", " \t a \n"}}), get("/v1/x", {{"accept", "a"}})},
      // Body.
      {"a JSON body", {"POST", "/v1/x", std::nullopt, std::nullopt, body_b1_a_true()},
       Sent{"POST", "/v1/x", fields({}, json_lines), body, "127.0.0.1"}},
      {"a body beside the caller's content type",
       {"POST", "/v1/x", std::nullopt, TextPairs{{"Content-Type", "text/plain"}}, body_b1_a_true()},
       Sent{"POST", "/v1/x", fields({{"content-type", "text/plain"}}, json_lines), body, "127.0.0.1"}},
      {"a body JSON cannot carry", {"POST", "/v1/x", std::nullopt, std::nullopt, json::JsonValue(std::nan(""))},
       "cannot encode request body"},
  };
  const api::ApiClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto built = client.build_request(c.base, vorn::SecretBytes(std::string_view("tok")), c.request);
    // get_if gives null when the case holds a Sent, so this branch handles just the cases that
    // must fail.
    if (const auto* error = std::get_if<std::string>(&c.expected)) {
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error(), *error);
      continue;
    }
    const Sent& sent = std::get<Sent>(c.expected);
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->origin.host, sent.origin_host);
    EXPECT_EQ(built->origin.port, sent.origin_port);
    // Gives nothing unless the bytes are exactly one complete request, so a Content-Length longer
    // or shorter than the body already fails here.
    const auto parsed = parse_request(built->bytes.view());
    ASSERT_TRUE(parsed) << built->bytes.view();
    EXPECT_EQ(parsed->method_string(), sent.method);
    EXPECT_EQ(parsed->target(), sent.target);
    // Compared from the raw head, so the order and the spelling of the names count, as do two
    // lines whose names differ only in case.
    EXPECT_EQ(head_lines(built->bytes.view()), sent.fields);
    // Beast must count as many header lines as the split by hand found, so neither reading has
    // lost or added one.
    EXPECT_EQ(std::distance(parsed->begin(), parsed->end()), static_cast<std::ptrdiff_t>(sent.fields.size()));
    EXPECT_EQ(parsed->body(), sent.body);
  }
}

TEST(ApiClientRequest, the_daemon_url_is_checked_and_built_alone) {
  // The slash that ends the base is not doubled when the path is added.
  EXPECT_EQ(api::check_daemon_origin("http://127.0.0.1:27100/", "/v1/events", std::nullopt),
            "http://127.0.0.1:27100/v1/events");
  // The colon in the value is percent-encoded, so g:3 becomes g%3A3.
  EXPECT_EQ(api::check_daemon_origin("http://127.0.0.1:27100", "/v1/events", TextPairs{{"after", "g:3"}}),
            "http://127.0.0.1:27100/v1/events?after=g%3A3");
  // The bracket is never closed, so the URL cannot be parsed at all; the parser's own reason
  // follows the fixed prefix.
  EXPECT_EQ(api::check_daemon_origin("http://[::1", "/v1/x", std::nullopt),
            std::unexpected<std::string>("invalid daemon URL: invalid IPv6 address"));
  // "http:///v1/x" reads as the host "v1"; the base alone has no host.
  EXPECT_EQ(api::check_daemon_origin("http://", "/v1/x", std::nullopt),
            std::unexpected<std::string>("invalid daemon endpoint"));
  EXPECT_EQ(api::check_daemon_origin("http://127.0.0.1:27100", "@10.0.0.1/v1/x", std::nullopt),
            std::unexpected<std::string>(std::string(kNotLoopback)));
}

}  // namespace
