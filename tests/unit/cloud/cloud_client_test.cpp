// The account-service client against its HTTPS stand-in: the request's URL and
// header lines, the bearer's byte rule, the error record read from refusals, the
// text-body form and its wiping, the reply records, and the transport failures.

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <vorn/version.hpp>

#include "cloud/cloud_client.hpp"
#include "cloud_fixture.hpp"
#include "json/reader.hpp"
#include "release_log.hpp"
#include "test_authority.hpp"

namespace vorn::desktop::cloud::test {
namespace {

using vorn::test::ConnectProxy;
using vorn::test::ScriptedReply;
using Kind = ScriptedReply::Kind;

// Leaving `headers` out scripts a reply that names no header lines of its own; the redirect and
// the HTML error page below are the ones that pass some.
ScriptedReply answer(unsigned status, std::string body, vorn::test::HeaderLines headers = {}) {
  return ScriptedReply{Kind::Answer, status, std::move(headers), std::move(body)};
}

// Names keep their recorded spelling and order, and a repeated header gives a repeated name.
// Comparing the whole vector therefore notices a header that was added, lost, doubled, moved or
// written in another letter case.
std::vector<std::string> header_names(const vorn::test::RecordedRequest& request) {
  std::vector<std::string> names;
  for (const auto& [name, value] : request.headers) names.push_back(name);
  return names;
}

// A plain function, not a coroutine: it hands on the awaitable that send_cloud_request builds, and
// the exchange runs when run() or co_spawn drives it. The client is taken by reference and has to
// live until then; in `run(get_me(client()))` the temporary does, because run blocks within the
// same full expression.
asio::awaitable<Result<CloudReply, CloudError>> get_me(const CloudClient& client,
                                                      std::optional<SecretText> bearer = std::nullopt) {
  return send_cloud_request(client, CloudMethod::Get, "/v1/me", {}, std::move(bearer));
}

// One forbidden byte in either argument drops the whole suffix, not just that byte or that part: a
// line feed in the version loses the family too and leaves the bare product name. A tab and bytes
// from 0x80 upwards pass unchanged, while a line feed and 0x7f do not.
TEST(CloudUserAgent, names_version_and_family_unless_a_byte_is_forbidden) {
  EXPECT_EQ(cloud_user_agent("0.3.21", "linux"), "VornDesktop/0.3.21 (linux)");
  EXPECT_EQ(cloud_user_agent("0.3.21\tb", "linux"), "VornDesktop/0.3.21\tb (linux)");
  EXPECT_EQ(cloud_user_agent("0.3.21", "l\xc3\xafnux"), "VornDesktop/0.3.21 (l\xc3\xafnux)");
  EXPECT_EQ(cloud_user_agent("0.3\n21", "linux"), "VornDesktop");
  EXPECT_EQ(cloud_user_agent("0.3.21", "li\x7fnux"), "VornDesktop");
}

TEST_F(CloudService, origin_loses_trailing_slashes_and_headers_go_in_order) {
  server.script("GET", "/v1/me", answer(200, "{}"));
  server.script("PATCH", "/v1/me", answer(200, "{}"));
  // The family is fixed text here, so the expectation holds where the client reports itself as
  // linux.
  const std::string agent = std::string("VornDesktop/") + vorn::kVersion + " (linux)";
  // One slash and three slashes must both end at the bare origin. If a single slash were cut,
  // "///" would leave "//", and both base() and the request target would differ from what is
  // expected.
  for (const std::string_view slashes : {"/", "///"}) {
    const CloudClient c = client(server.origin() + std::string(slashes));
    EXPECT_EQ(c.base(), server.origin());
    EXPECT_EQ(c.user_agent(), agent);
    ASSERT_TRUE(run(get_me(c, SecretText("tok"))));
  }
  const CloudClient c = client();
  // The members are put in as locale, then a, so the expected body with a first shows sorting
  // rather than insertion order.
  const json::JsonValue locale = json::JsonObjectBuilder().put("locale", "de").put("a", 1).finish();
  ASSERT_TRUE(run(send_cloud_request(c, CloudMethod::Patch, "/v1/me", locale, SecretText("tok"))));

  // The two passes of the loop gave requests 0 and 1, and the PATCH gave request 2; the indexes
  // below depend on that order.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(requests[i].method, "GET");
    EXPECT_EQ(requests[i].target, "/v1/me");
    // The names are compared with their letter case, whereas header_values ignores it. A change of
    // spelling from accept to Accept would fail here and pass in the value checks below.
    EXPECT_EQ(header_names(requests[i]), (std::vector<std::string>{"Host", "accept", "user-agent", "authorization"}));
    EXPECT_EQ(header_values(requests[i], "accept"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(header_values(requests[i], "user-agent"), std::vector<std::string>{agent});
    EXPECT_EQ(header_values(requests[i], "authorization"), std::vector<std::string>{"Bearer tok"});
    EXPECT_EQ(requests[i].body, "");
  }
  // A JSON value body: compact, keys in byte order, after the bearer.
  EXPECT_EQ(requests[2].method, "PATCH");
  EXPECT_EQ(header_names(requests[2]), (std::vector<std::string>{"Host", "accept", "user-agent", "authorization",
                                                                 "content-type", "Content-Length"}));
  EXPECT_EQ(header_values(requests[2], "content-type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(requests[2].body, R"({"a":1,"locale":"de"})");
}

TEST_F(CloudService, bearer_with_a_forbidden_byte_never_leaves_and_high_bytes_are_sent) {
  server.script("GET", "/v1/me", answer(200, "{}"));
  const CloudClient c = client();
  // The zero byte needs the explicit length 6. Made from the bare literal, the view would end at
  // the zero and hold "tok", a valid bearer, and the case would test nothing.
  for (const std::string_view bad : std::vector<std::string_view>{"tok\nen", "tok\ren", {"tok\0en", 6}, "tok\x7f"}) {
    const auto refused = run(get_me(c, SecretText(bad)));
    ASSERT_FALSE(refused);
    // Status 0 stands for no HTTP answer, and the code is internal rather than network because the
    // request was turned down before it was sent.
    EXPECT_EQ(refused.error(), (CloudError{"internal", "bearer token has invalid bytes", 0, std::nullopt}));
  }
  // The path has a scripted 200, so a bearer that slipped through would have been answered and
  // recorded. An empty list shows that the byte check comes ahead of the send.
  EXPECT_TRUE(server.requests().empty());

  // The rule looks at bytes, not at text encoding: c3 a9 is a valid UTF-8 pair, ff can occur in no
  // UTF-8 text, and both go out unchanged, as does the tab.
  ASSERT_TRUE(run(get_me(c, SecretText("tok\xc3\xa9\xff\tend"))));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(header_values(requests[0], "authorization"), std::vector<std::string>{"Bearer tok\xc3\xa9\xff\tend"});
}

TEST_F(CloudService, refusals_become_the_error_their_body_names) {
  // Each case has a path of its own, which keeps the scripts apart and lets the expected message
  // show which path was answered.
  struct Case {
    std::string path;
    ScriptedReply reply;
    CloudError error;
  };
  // The parse result is dereferenced unchecked, so `text` must be valid JSON. The optional
  // returned holds a value even for "null", which lets a case tell a details member that is null
  // from no details at all, written `{}`.
  const auto details = [](std::string_view text) { return std::optional(*json::parse_json_value(text)); };
  // Code and message fall back in different ways. An error object with a code but no message keeps
  // device_limit and gets "/v1/devices answered 403"; one with a message but no code loses both
  // and gives http_500 with "/v1/b answered 500". A body that is no JSON, is an array, or has text
  // after the object gives no error record, so status and path supply everything.
  const std::vector<Case> cases = {
      {"/v1/me", answer(302, "", {{"Location", "/v1/elsewhere"}}), {"http_302", "/v1/me answered 302", 302, {}}},
      {"/v1/a", answer(429, R"({"error":"rate_limited","message":"slow down","details":{"retry":[5]}})"),
       {"rate_limited", "slow down", 429, details(R"({"retry":[5]})")}},
      {"/v1/devices", answer(403, R"({"error":{"code":"device_limit","details":3}})"),
       {"device_limit", "/v1/devices answered 403", 403, details("3")}},
      {"/v1/b", answer(500, R"({"error":{"message":"no code"}})"), {"http_500", "/v1/b answered 500", 500, {}}},
      {"/v1/c", answer(500, R"({"error":7,"message":"m"})"), {"http_500", "/v1/c answered 500", 500, {}}},
      {"/v1/d", answer(500, "<html><body>Bad gateway</body></html>", {{"Content-Type", "text/html"}}),
       {"http_500", "/v1/d answered 500", 500, {}}},
      {"/v1/e", answer(500, R"(["error"])"), {"http_500", "/v1/e answered 500", 500, {}}},
      // Beside an error object the top-level message and details are ignored.
      {"/v1/f", answer(400, R"({"details":2,"error":{"code":"bad"},"message":"top"})"),
       {"bad", "/v1/f answered 400", 400, {}}},
      {"/v1/g", answer(400, R"({"details":2,"error":{"code":"bad","details":null,"message":"inner"}})"),
       {"bad", "inner", 400, details("null")}},
      // Beside an error text they are taken, null too; a message that is no text is not.
      {"/v1/h", answer(400, R"({"details":null,"error":"Odd.Code-1","message":5})"),
       {"Odd.Code-1", "/v1/h answered 400", 400, details("null")}},
      {"/v1/i", answer(404, R"({"error":"gone"} trailing)"), {"http_404", "/v1/i answered 404", 404, {}}},
  };
  // The redirect's target would answer 200, so a client that followed Location would show a wrong
  // status here and one request too many in the count after the loop.
  server.script("GET", "/v1/elsewhere", answer(200, "{}"));
  const CloudClient c = client();
  for (const Case& test : cases) {
    SCOPED_TRACE(test.path);
    server.script("GET", test.path, test.reply);
    auto reply = run(send_cloud_request(c, CloudMethod::Get, test.path, {}, std::nullopt));
    // A refusal is still a completed transfer: send_cloud_request hands back the reply for 302,
    // 429 and 500 alike, and turning the status into an error is left to the two readers below.
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, test.reply.status);
    // The record type has no influence on a refusal. The 302 has an empty body, which as a
    // RefreshReply would be invalid_response, yet the error is http_302 because the status is
    // judged first.
    const auto read = read_cloud_reply<RefreshReply>(*reply, test.path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), test.error);
    // The status-only reader must give the same error, so a call that expects no record reports a
    // refusal just like one that does.
    EXPECT_EQ(cloud_send(*reply, test.path).error(), test.error);
  }
  // The redirect was returned, not followed.
  EXPECT_EQ(server.requests().size(), cases.size());
  // Index 1 is the 429 row; a row inserted above it would shift this check to another error.
  EXPECT_EQ(cases[1].error.text(), "slow down (rate_limited, HTTP 429)");
}

TEST_F(CloudService, text_bodies_are_sent_as_written_and_wiped_on_every_path) {
  server.script("POST", "/v1/auth/logout", answer(204, ""));
  const CloudClient c = client();
  // The first bearer takes the path where the body is sent and answered with 204. The second ends
  // in a line feed, so the call fails before sending while it already owns the body.
  for (const char* bearer : {"good", "bad\n"}) {
    SCOPED_TRACE(bearer);
    // Opened before the body is allocated, so that the body's release falls within the log's life.
    const ReleaseLog log;
    SecretBytes body(std::string_view(R"({"refresh":"s3cr3t"})"));
    // The address is taken before the move, and the check relies on the move handing over this
    // same buffer. Afterwards the pointer serves as a key into the log and is not read through,
    // since the memory has been released.
    const unsigned char* storage = body.data();
    const auto sent = run(cloud_json_call(c, "/v1/auth/logout", std::move(body), SecretText(bearer)));
    EXPECT_EQ(sent.has_value(), std::string_view(bearer) == "good");
    EXPECT_TRUE(ReleaseLog::wiped(storage));
  }
  const auto requests = server.requests();
  // One request from two passes: the bad bearer's body was wiped without having gone out.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"refresh":"s3cr3t"})");
  EXPECT_EQ(header_values(requests[0], "content-type"), std::vector<std::string>{"application/json"});
}

TEST_F(CloudService, auth_refresh_sends_device_and_refresh_without_bearer) {
  server.script("POST", "/v1/auth/refresh", answer(200, R"({"refresh":"R2","access":"A2"})"));
  const CloudClient c = client();
  const ReleaseLog log;
  // The token holds a quotation mark, which must arrive escaped as \" in the body. A body glued
  // together without escaping would end the JSON text early.
  auto tokens = run(post_auth_refresh(c, SecretText("r\"1"), "D"));
  ASSERT_TRUE(tokens) << tokens.error().text();
  EXPECT_EQ(tokens->access.view(), "A2");
  EXPECT_EQ(tokens->refresh.view(), "R2");
  const std::string_view sent = R"({"device_id":"D","refresh":"r\"1"})";
  // The body is built inside post_auth_refresh, so its address is unknown here. The log is asked
  // instead for a wiped block of at least the body's length, 34 bytes, which is well above the
  // length of the two-character tokens.
  EXPECT_TRUE(ReleaseLog::wiped_at_least(sent.size()));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/auth/refresh");
  EXPECT_EQ(requests[0].body, sent);
  EXPECT_TRUE(header_values(requests[0], "authorization").empty());
  EXPECT_EQ(header_values(requests[0], "content-type"), std::vector<std::string>{"application/json"});
}

TEST_F(CloudService, reply_records_are_read_by_one_rule) {
  struct Case {
    ScriptedReply reply;
    std::optional<std::string> reason;  // in the invalid_response message; none: accepted
  };
  // Unknown keys are skipped along with their nested values, so the access inside x does not count
  // as a repeat of the reply's own. White space after the object passes, but a second value does
  // not. The 204 fails here because a record is expected and its body is empty.
  const std::vector<Case> cases = {
      {answer(200, R"({"x":[1,{"access":2}],"access":"A","y":null,"refresh":"R"} )"), std::nullopt},
      {answer(200, ""), "EOF while parsing a value at line 1 column 0"},
      {answer(200, R"({"access":"A","access":"B","refresh":"R"})"), "duplicate field `access`"},
      {answer(200, R"({"access":"A"})"), "missing field `refresh`"},
      {answer(201, R"({"access":"A","refresh":7})"), "invalid type"},
      {answer(200, R"({"access":"A","refresh":"R"} {})"), "trailing characters"},
      {answer(204, ""), "EOF while parsing"},
  };
  const CloudClient c = client();
  for (const Case& test : cases) {
    SCOPED_TRACE(test.reply.body);
    // The path stays the same from case to case, so each pass relies on the newest script being
    // the one that answers the next call.
    server.script("POST", "/v1/auth/refresh", test.reply);
    const auto read = run(post_auth_refresh(c, SecretText("r"), "D"));
    if (!test.reason) {
      ASSERT_TRUE(read) << read.error().text();
      EXPECT_EQ(read->access.view(), "A");
      EXPECT_EQ(read->refresh.view(), "R");
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, "invalid_response");
    EXPECT_EQ(read.error().status, test.reply.status);
    EXPECT_FALSE(read.error().details);
    // The message is checked in three pieces, fixed start, reason and closing bracket, so that the
    // reader's own wording around the reason, such as a position, may vary.
    EXPECT_TRUE(read.error().message.starts_with("/v1/auth/refresh: response is not the expected JSON ("));
    EXPECT_NE(read.error().message.find(*test.reason), std::string::npos) << read.error().message;
    EXPECT_TRUE(read.error().message.ends_with(")"));
  }
  // The status-only call takes a 204 without a body.
  server.script("POST", "/v1/auth/logout", answer(204, ""));
  // This is the form that takes a JSON object in place of ready-made text; an empty object is
  // enough, as the reply's status alone decides.
  EXPECT_TRUE(run(cloud_json_call(c, "/v1/auth/logout", json::JsonObject{}, std::nullopt)));
}

TEST(RefreshReplyReader, wipes_the_token_read_before_a_repeated_key) {
  // 48 characters set the token apart from "r" and "again", which are too short to account for the
  // length asked for below.
  const std::string token(48, 'k');
  const ReleaseLog log;
  // The repeated key comes last, when the first access value has already been read into the
  // unfinished record. The failure has to release that value, and the log must show it wiped.
  const std::string text = R"({"access":")" + token + R"(","refresh":"r","access":"again"})";
  json::PullReader reader(text);
  EXPECT_FALSE(RefreshReply::deserialize(reader));
  EXPECT_TRUE(ReleaseLog::wiped_at_least(token.size()));
}

TEST_F(CloudService, closed_connection_untrusted_authority_and_closed_port_fail_as_network) {
  server.script("GET", "/v1/me", ScriptedReply{Kind::CloseAfterRequest, 200, {}, ""});
  const CloudClient c = client();
  const auto closed = run(get_me(c));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code, "network");
  EXPECT_EQ(closed.error().status, 0);
  // What follows the origin is the transport's own text and is not pinned. The checks instead rule
  // out the two fixed texts, for a failed connection and for the time limit, because here the
  // connection was made and then closed.
  EXPECT_TRUE(closed.error().message.starts_with(server.origin() + ": ")) << closed.error().message;
  EXPECT_NE(closed.error().message, server.origin() + ": connection failed");
  EXPECT_NE(closed.error().message, server.origin() + ": no answer within 15 s");
  // Transport errors name the origin, not the path, unlike the refusals' fallback text, which
  // starts with the path.
  EXPECT_EQ(closed.error().message.find("/v1/me"), std::string::npos);

  // One request shows that the client did not send it again after the close.
  EXPECT_EQ(server.requests().size(), 1u);

  const TestAuthority other("another test CA");
  ASSERT_TRUE(other.ready());
  {
    // The client is built and its request made inside this block, so the other authority is in
    // force whichever of the two reads the variable.
    const ScopedEnv untrusted("VORN_TEST_ACCOUNT_CA", other.ca_file().c_str());
    const auto refused = run(get_me(client()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (CloudError{"network", server.origin() + ": connection failed", 0, std::nullopt}));
  }
  // The count has not moved: the connection was given up before a request reached the service.
  EXPECT_EQ(server.requests().size(), 1u);

  // closed_origin lets the system pick a free port and releases it on return, so a connection to
  // it should be refused.
  const std::string nowhere = closed_origin();
  const auto unreachable = run(get_me(client(nowhere)));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error(), (CloudError{"network", nowhere + ": connection failed", 0, std::nullopt}));
}

TEST_F(CloudService, requests_pass_through_the_environment_proxy) {
  ConnectProxy proxy;
  server.script("GET", "/v1/me", answer(200, "{}"));
  // The fixture has unset the proxy variables, the no_proxy pair included, so this single setting
  // is what sends a loopback origin through the proxy.
  const ScopedEnv through("HTTPS_PROXY", proxy.url().c_str());
  const auto reply = run(get_me(client()));
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(proxy.tunnels(), std::vector<std::string>{server.origin().substr(std::string_view("https://").size())});
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(CloudService, a_dropped_call_ends_its_transfer) {
  server.script("GET", "/v1/me", ScriptedReply{Kind::Hold, 200, {}, "{}"});
  const CloudClient c = client();
  // run() would block this thread until the call ends. The test has to act while the call is still
  // open, so it uses its own io_context on a second thread.
  asio::io_context io;
  asio::cancellation_signal drop;
  std::promise<std::optional<CloudError>> ended;
  // The slot is bound to the completion handler, which is where co_spawn looks for it; emitting
  // the signal then cancels whatever the coroutine is waiting for.
  asio::co_spawn(io, get_me(c),
                 asio::bind_cancellation_slot(drop.slot(), [&](std::exception_ptr, Result<CloudReply, CloudError> r) {
                   // An empty optional means the call succeeded, which the assertion at the end
                   // rejects.
                   ended.set_value(r ? std::nullopt : std::optional(r.error()));
                 }));
  std::thread runner([&] { io.run(); });
  // The drop must hit a transfer in progress. Without this wait it could come before the request
  // was sent, and there would be no open exchange to end.
  ASSERT_TRUE(server.wait_for_requests(1));
  // A cancellation signal is not thread-safe, so it is emitted from the thread that runs the
  // coroutine instead of this one.
  asio::post(io, [&] { drop.emit(asio::cancellation_type::terminal); });
  // The service has to see the connection close, which shows that the transfer itself ended and
  // not merely the caller's wait for it.
  EXPECT_TRUE(server.wait_for_peer_closes(1));
  // The handler sets the promise on the runner thread. Once it has run, the io_context is out of
  // work and io.run() returns, which lets the join finish.
  const auto error = ended.get_future().get();
  runner.join();
  // Ended by the drop, not by the exchange's time limit.
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, "network");
  EXPECT_NE(error->message, server.origin() + ": no answer within 15 s");
}

TEST_F(CloudService, a_silent_service_is_no_answer_within_15_s) {
  server.script("GET", "/v1/me", ScriptedReply{Kind::Silent, 200, {}, ""});
  // The client's real limit is waited out, so this test takes about 15 seconds. Its exact message
  // is the one the closed-connection and dropped-call tests rule out.
  const auto silent = run(get_me(client()));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), (CloudError{"network", server.origin() + ": no answer within 15 s", 0, std::nullopt}));
}

}  // namespace
}  // namespace vorn::desktop::cloud::test
