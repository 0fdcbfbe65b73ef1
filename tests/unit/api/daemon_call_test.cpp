// daemon_call and its reply reader against a loopback server that answers each
// request with scripted raw bytes, over an adopted stand-in daemon that verifies:
// redirects refused, only a printable Content-Type passed on, the body limits,
// lossy UTF-8, HEAD replies, the barrier against a connection changed mid-reply;
// and the bearer header's byte rule.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "daemon_call_fixture.hpp"

namespace {

using namespace vorn::desktop;
namespace json = vorn::json;
using api::ApiClient;

// Runs daemon_call against scripted replies and compares its result with what the loopback server
// wrote or received. Most tests hand a request and a ServerScript to the fixture's call(), which
// serves one connection on a second thread and drives the coroutine until it yields a response or
// an error text. The test of a connection changed mid-reply also installs the release observer,
// clears its shared list before each case and takes the observer off at the end. The bearer test
// needs no server and only builds request bytes.
constexpr std::string_view kChanged = "daemon connection changed; retry after the daemon reconnects";

// `length` bytes of "x" as chunks of 64 KiB, without the last chunk.
std::string chunks_of_x(std::size_t length) {
  // The data is cut into pieces of at most 65536 bytes, each sent as its length in hex, CRLF, the
  // data, CRLF. A length of 65537 gives a chunk headed 10000 and then one headed 1; a length of 0
  // gives an empty string.
  std::string chunks;
  // A full chunk adds 9 bytes of framing, so an eighth on top is ample for a large body: 64 MiB
  // makes 1024 chunks and 9216 extra bytes.
  chunks.reserve(length + length / 8);
  constexpr std::size_t kChunk = 65'536;
  char size[16];
  for (std::size_t sent = 0; sent < length;) {
    const std::size_t n = std::min(kChunk, length - sent);
    // snprintf fills the buffer while the arguments are evaluated, before append reads it, and
    // returns the number of characters without the terminating NUL.
    chunks.append(size, static_cast<std::size_t>(std::snprintf(size, sizeof size, "%zx\r\n", n)));
    chunks.append(n, 'x');
    chunks.append("\r\n");
    sent += n;
  }
  return chunks;
}

// Every allocation of a secret buffer released while a test watches: its size and
// whether it held only zeros.
struct Released {
  std::size_t capacity;
  bool zeros;
};
// Held for every access to `released`: the observer's append, the clearing before a case and the
// checks after it.
std::mutex released_mutex;
std::vector<Released> released;
void observe_release(const unsigned char* data, std::size_t capacity) {
  bool zeros = true;
  // Scans the whole capacity, not only the bytes in use, so remains past the current length count
  // as well.
  for (std::size_t i = 0; i < capacity; ++i) zeros = zeros && data[i] == 0;
  const std::scoped_lock lock(released_mutex);
  released.push_back({capacity, zeros});
}

TEST_F(DaemonCall, replies_become_responses_by_the_readers_rules) {
  struct Case {
    std::string what;
    std::string reply;
    // Set when the call must fail; the fields after it are then not compared.
    std::optional<std::string> error;
    unsigned status = 0;
    // The complete list expected, so a header that should be dropped, such as X-Other, would show
    // as a difference.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  // In the invalid UTF-8 case each bad byte becomes one U+FFFD (ef bf bd), so the body grows from
  // 4 bytes to 8. The announced length is one byte over the limit and no body follows, so the
  // refusal has to come from the head alone. The short body ends after 3 of 10 bytes, when the
  // server shuts the connection down.
  const std::vector<Case> cases = {
      {"a redirect", "HTTP/1.1 304 Not Modified\r\nContent-Length: 0\r\n\r\n", "daemon API redirect refused", 0, {}, {}},
      {"a 302 with a location", "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n",
       "daemon API redirect refused", 0, {}, {}},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", std::nullopt, 204, {}, {}},
      {"an error status with a printable type",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\nX-Other: 1\r\n"
       "Content-Length: 4\r\n\r\noops",
       std::nullopt, 500, {{"content-type", "text/plain; charset=utf-8"}}, "oops"},
      {"a type outside printable ASCII", "HTTP/1.1 200 OK\r\nContent-Type: text/\xc3\xa9\r\nContent-Length: 2\r\n\r\n{}",
       std::nullopt, 200, {}, "{}"},
      {"invalid UTF-8", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\na\xff\xfe" "b", std::nullopt, 404, {},
       "a\xef\xbf\xbd\xef\xbf\xbd" "b"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", std::nullopt,
       200, {}, "abcde"},
      {"an announced length over the cap", "HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\n",
       "response body of 67108865 bytes exceeds the 67108864 byte limit", 0, {}, {}},
      {"a body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       "daemon request failed: error reading response", 0, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto reply = call(c.reply);
    if (c.error) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->headers, c.headers);
    EXPECT_EQ(reply->body.view(), c.body);
  }
}

TEST_F(DaemonCall, a_post_with_a_body_reaches_the_daemon_as_built) {
  json::JsonObject body;
  body.insert("b", 1);
  body.insert("a", json::JsonList{true});
  const api::ApiRequest request{
      "POST", "/v1/team/folders", api::TextPairs{{"after", "5"}}, api::TextPairs{{"Idempotency-Key", "k1"}}, body};
  // Built apart from the call, with the same base URL and the token the fixture wrote, so the
  // bytes on the wire can be compared with it whole.
  const auto built = client.build_request(server.base_url(), vorn::SecretBytes(std::string_view("secret-token")), request);
  ASSERT_TRUE(built) << built.error();
  const auto reply = call(request, {{"HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\n{}"}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 201u);
  // received() joins the server's thread first, so the bytes are complete and no longer being
  // written.
  const std::string received = server.received();
  EXPECT_EQ(received, built->bytes.view());
  const auto parsed = parse_request(received);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->body(), R"({"a":[true],"b":1})");
}

TEST_F(DaemonCall, a_chunked_body_is_delivered_up_to_the_limit_and_not_a_byte_more) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Sent twice, so it is copied into the first script and moved into the second.
  std::string limit = chunks_of_x(api::kResponseLimit);
  ServerScript exact;
  exact.parts = {head, limit, "0\r\n\r\n"};
  const auto whole = call({"GET", "/v1/x"}, std::move(exact));
  ASSERT_TRUE(whole) << whole.error();
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 64 MiB strings on a mismatch.
  EXPECT_TRUE(whole->body.view() == std::string(api::kResponseLimit, 'x'));

  ServerScript one_more;
  one_more.parts.push_back(head);
  one_more.parts.push_back(std::move(limit));
  // A last chunk of one byte makes 67108865. A chunked reply announces no total, so the excess
  // shows only while the body is read, and the error names no size, unlike the one for a
  // Content-Length over the limit.
  one_more.parts.emplace_back("1\r\nx\r\n0\r\n\r\n");
  const auto over = call({"GET", "/v1/x"}, std::move(one_more));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "response body exceeds the 67108864 byte limit");
}

TEST_F(DaemonCall, a_head_reply_is_delivered_without_waiting_for_its_announced_body) {
  // With hold_open set the server sends no body and waits for the client to close, so a reader
  // waiting for the five announced bytes would get neither them nor an end of stream.
  const auto reply = call({"HEAD", "/v1/x"}, {{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"}, {}, true});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200u);
  EXPECT_TRUE(reply->body.empty());

  // The announced length is held to the limit even though a HEAD reply carries no body.
  const auto over = call({"HEAD", "/v1/x"}, {{"HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\n"}, {}, true});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "response body of 67108865 bytes exceeds the 67108864 byte limit");
}

TEST_F(DaemonCall, a_connection_changed_during_the_reply_ends_the_call_and_wipes_the_partial_body) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  constexpr std::size_t kFirst = 4096;
  // The size line is in hex: 1000 stands for the 4096 bytes of kFirst.
  const std::string first_chunk = "1000\r\n" + std::string(kFirst, 'x') + "\r\n";
  const std::string last_chunk = "0\r\n\r\n";
  struct Case {
    std::string what;
    bool after_first_chunk;
    std::function<void()> change;
  };
  const std::uint64_t epoch_before = epoch();
  const std::vector<Case> cases = {
      {"the token rewritten before the head", false, [&] { write_token("another-token"); }},
      {"the token removed after the first chunk", true, [&] { std::filesystem::remove(token_file()); }},
      {"stopped and running again after the first chunk", true,
       [&] {
         // The daemon comes back with the same URL and pid, so comparing those alone would show no
         // change; the call must still end.
         supervisor->publish_status(status_of(daemon::DaemonState::stopped));
         auto running = status_of(daemon::DaemonState::running, server.base_url());
         running.pid = 42;
         supervisor->publish_status(running);
       }},
  };
  vorn::set_release_observer(observe_release);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The case before may have replaced or removed the token, and each call has to start with the
    // right one in place.
    write_token("secret-token");
    {
      const std::scoped_lock lock(released_mutex);
      released.clear();
    }
    ServerScript script;
    // The split sets the moment of the change. With a single part the hook acts before the head is
    // written; with two, the hook for index 1 acts once the head and the first chunk are out.
    script.parts = c.after_first_chunk ? std::vector<std::string>{head + first_chunk, last_chunk}
                                       : std::vector<std::string>{head + first_chunk + last_chunk};
    // Runs on the server's thread while call() drives the client on the test's own thread.
    script.before_part = [&](std::size_t part) {
      if (part != (c.after_first_chunk ? 1u : 0u)) return;
      // The connection is checked before the connect, after it, after the write,
      // after the head, and before each read of the body: of the chunk's size line,
      // of its data, and then of the rest. The seventh check begins once the first
      // chunk's data is in.
      if (c.after_first_chunk) {
        // Without this wait the change could come before the client has stored the 4096 bytes,
        // leaving no partial body to wipe. A failed ASSERT leaves only this lambda, so the server
        // would go on to write the last chunk.
        ASSERT_TRUE(wait_checks_in_call(7));
      }
      c.change();
    };
    const auto reply = call({"GET", "/v1/x"}, std::move(script));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), kChanged);
    if (c.after_first_chunk) {
      const std::scoped_lock lock(released_mutex);
      // Requires a released buffer big enough for the first chunk; without it the zero check below
      // would also pass on an empty list.
      EXPECT_TRUE(std::any_of(released.begin(), released.end(), [](const Released& r) { return r.capacity >= kFirst; }));
      EXPECT_TRUE(std::all_of(released.begin(), released.end(), [](const Released& r) { return r.zeros; }));
    }
  }
  // Taken off so that buffers released after this point are no longer recorded.
  vorn::set_release_observer(nullptr);
  // The rise of two over all the cases matches the two statuses the third case publishes.
  EXPECT_EQ(epoch(), epoch_before + 2);
}

TEST(ApiClientRequest, the_bearer_refuses_control_bytes_but_a_tab) {
  const ApiClient client;
  const api::ApiRequest request{"POST", "/v1/licence/sign-out"};
  // The NUL token needs an explicit length, as the plain constructor would stop at the NUL and
  // give an empty string. 7f is DEL, a control byte that lies above the printable range.
  for (const std::string& token : {std::string("a\nb"), std::string("a\rb"), std::string("a\x7f"), std::string("\0", 1)}) {
    const auto built = client.build_request("http://127.0.0.1:27100", vorn::SecretBytes(token), request);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), "invalid token bytes");
  }
  const auto built = client.build_request("http://127.0.0.1:27100", vorn::SecretBytes(std::string_view("a\tb")), request);
  ASSERT_TRUE(built);
  // The tab goes out unchanged, and a POST without a body still says Content-Length: 0.
  EXPECT_EQ(built->bytes.view(),
            "POST /v1/licence/sign-out HTTP/1.1\r\nHost: 127.0.0.1:27100\r\nAuthorization: Bearer a\tb\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
}

}  // namespace
