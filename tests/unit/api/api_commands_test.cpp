// api_request and api_token_rotate through the shipped dispatcher, over an adopted
// stand-in daemon whose API is the raw loopback server: the native-only paths
// answered without a connection, the path rules and the supervisor's failures, the
// reply objects, the argument refusals, the screening of automation key replies,
// and the rotation's outcomes by what the daemon did before it answered.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon_call_fixture.hpp"
#include "json/text.hpp"
#include "lib/commands_api.hpp"
#include "lib/commands_shell.hpp"
#include "lib/dispatch.hpp"

namespace {

using namespace vorn::desktop;

// Sends page commands through the dispatcher and compares the one answer each gives with the
// expected JSON text. A test builds the argument with req, may script one raw HTTP reply, and
// calls invoke, which runs the io context until the command has answered; request is the short
// form for api_request with a reply. What the server received and how many connections it saw show
// whether a request went out and in what form. HTTP error statuses, like the 423 below, count as
// resolved answers; a rejection is a bare text.
constexpr std::string_view kRefusal =
    R"({"status":423,"headers":[["content-type","application/json"]],)"
    R"("body":"{\"error\":\"sync.locked\",\"message\":\"this secret-bearing operation is native-only\"}"})";

struct Answer {
  bool ok = false;
  std::string json;
  friend bool operator==(const Answer&, const Answer&) = default;
};

std::ostream& operator<<(std::ostream& out, const Answer& answer) {
  return out << (answer.ok ? "resolved " : "rejected ") << answer.json;
}

Answer resolved(std::string_view json) { return {true, std::string(json)}; }
// Takes plain text and quotes it as JSON, whereas resolved() takes text that is JSON already.
Answer rejected(std::string_view text) { return {false, vorn::json::quote_text(text)}; }

// Each extra header must bring its own line end, since they are placed directly before
// Content-Length. The length is counted from the body: "{}" gives 2.
std::string reply_of(std::string_view status, std::string_view body, std::string_view extra_headers = "") {
  return "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(extra_headers) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}
std::string ok_reply(std::string_view body, std::string_view extra_headers = "") {
  return reply_of("200 OK", body, extra_headers);
}

// A request as the page's api_request argument.
std::string req(std::string_view method, std::string_view path, std::string_view rest = "") {
  // The rest is pasted in as raw JSON, so it must start with a comma, as in ,"body":{"a":1}.
  return R"({"req":{"method":)" + vorn::json::quote_text(method) + R"(,"path":)" + vorn::json::quote_text(path) +
         std::string(rest) + "}}";
}

class ApiCommands : public DaemonCall {
 protected:
  // The command bodies are registered first and then moved into the dispatcher, which is why
  // dispatcher is an optional filled here.
  ApiCommands() {
    services->supervisor = supervisor;
    services->api = std::make_shared<api::ApiClient>();
    CommandBodies bodies;
    register_api_commands(bodies, services);
    dispatcher.emplace(std::move(bodies), io.get_executor(), [](std::string_view) { return nullptr; });
  }

  // Runs one invocation to its end, the server serving `script` when given.
  Answer invoke(const std::string& command, std::string args, std::optional<ServerScript> script = std::nullopt) {
    if (script) server.serve_once(std::move(*script));
    std::vector<Answer> answers;
    vorn::fw::Invocation invocation;
    invocation.command = command;
    invocation.args_json = std::move(args);
    invocation.window_label = "main";
    // The callback writes to a local vector, so the command has to finish inside io.run() below,
    // before this function returns.
    invocation.reply = vorn::fw::Reply([&answers](vorn::fw::Reply::Kind kind, std::string json) {
      answers.push_back({kind == vorn::fw::Reply::Kind::success, std::move(json)});
    });
    EXPECT_TRUE(dispatcher->dispatch_command(invocation));
    // A context whose run() ended for lack of work stays stopped; without the restart a second
    // invoke in the same test would return from run() at once with no answer.
    io.restart();
    io.run();
    EXPECT_EQ(answers.size(), 1u);
    return answers.empty() ? Answer{} : answers.front();
  }
  Answer request(std::string args, std::string reply) {
    return invoke("api_request", std::move(args), ServerScript{{std::move(reply)}});
  }

  void publish_running() {
    auto running = status_of(daemon::DaemonState::running, server.base_url());
    running.pid = 42;
    supervisor->publish_status(running);
  }

  std::shared_ptr<ShellServices> services = std::make_shared<ShellServices>();
  std::optional<Dispatcher> dispatcher;
};

TEST_F(ApiCommands, native_only_paths_get_the_refusal_reply_and_never_reach_the_daemon) {
  // The same path is refused for POST, GET and DELETE and in other spellings: a doubled slash, a
  // dot segment with a trailing slash, %73 for the letter s, and %3F, which decodes to a question
  // mark.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"POST", "/v1/sync/keys/setup"},
      {"GET", "/v1/sync/keys/setup"},
      {"DELETE", "/v1/sync/keys/setup"},
      {"GET", "/v1//sync/keys/./setup/"},
      {"GET", "/v1/sync/keys/%73etup"},
      {"GET", "/v1/sync/keys/setup%3Fx=1"},
  };
  for (const char* path :
       {"/v1/events/context", "/v1/sync/keys/recover", "/v1/sync/keys/rotation-code", "/v1/sync/keys/lock",
        "/v1/sync/keys/unlock", "/v1/daemon/token/rotate", "/v1/automation/api-keys/provision",
        "/v1/team/ownership-transfers/accept", "/v1/licence/session", "/v1/licence/native/begin",
        "/v1/licence/native/status", "/v1/licence/native/cancel", "/v1/licence/native/install",
        "/v1/licence/native/finalize", "/v1/licence/native/cancellation-complete"}) {
    cases.emplace_back("POST", path);
  }
  for (const auto& [method, path] : cases) {
    SCOPED_TRACE(method + " " + path);
    EXPECT_EQ(invoke("api_request", req(method, path, R"(,"body":{"a":1})")), resolved(kRefusal));
    EXPECT_EQ(server.connections(), 0);
  }
}

TEST_F(ApiCommands, the_supervisor_and_the_path_rules_decide_before_the_table) {
  // The prefix is matched by case, so /V1 is reported as outside the API and not looked up as a
  // native-only path.
  EXPECT_EQ(invoke("api_request", req("GET", "/V1/sync/keys/setup")),
            rejected("path /V1/sync/keys/setup is outside the daemon API (/v1/... or /openapi.json)"));
  EXPECT_EQ(invoke("api_request", req("GET", "/v1/sync/%zz")), rejected("path contains invalid percent encoding"));
  EXPECT_EQ(invoke("api_request", req("GET", "/v1/../../x")), rejected("path escapes the daemon API"));
  EXPECT_EQ(server.connections(), 0);

  // A near miss: /v1/daemon/token is passed on, although /v1/daemon/token/rotate is native-only.
  EXPECT_EQ(request(req("GET", "/v1/daemon/token"), ok_reply("{}")),
            resolved(R"({"status":200,"headers":[],"body":"{}"})"));
  EXPECT_TRUE(server.received().starts_with("GET /v1/daemon/token HTTP/1.1\r\n"));

  // With the daemon stopped even a native-only path gets this text and not the 423 reply, so the
  // running state is checked before the path table.
  store(status_of(daemon::DaemonState::stopped));
  EXPECT_EQ(invoke("api_request", req("GET", "/v1/sync/keys/setup")), rejected("daemon is not running"));
  EXPECT_EQ(invoke("api_token_rotate", "{}"), rejected("daemon is not running"));
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(ApiCommands, daemon_replies_become_reply_objects_and_failures_bare_text) {
  struct Case {
    std::string what;
    std::string reply;
    Answer answer;
  };
  // The 404 shows content-type passed on under a lower-case name and Content-Length left out. The
  // body to escape holds a quote, a backslash and a control byte of value 1, which has to come
  // back as a JSON escape. The cut-short body promises 9 bytes and delivers 3, and the page gets
  // an error instead of the partial text.
  const std::vector<Case> cases = {
      {"a 404", "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
       resolved(R"({"status":404,"headers":[["content-type","application/json"]],"body":"{}"})")},
      {"a 500", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\noops",
       resolved(R"({"status":500,"headers":[],"body":"oops"})")},
      {"a redirect", "HTTP/1.1 302 Found\r\nLocation: /v1/y\r\nContent-Length: 0\r\n\r\n",
       rejected("daemon API redirect refused")},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", resolved(R"({"status":204,"headers":[],"body":""})")},
      {"a body to escape", ok_reply("a\"b\\c\x01"), resolved(R"({"status":200,"headers":[],"body":"a\"b\\c\u0001"})")},
      {"a body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc",
       rejected("daemon request failed: error reading response")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(request(req("GET", "/v1/x"), c.reply), c.answer);
  }
}

TEST_F(ApiCommands, the_argument_is_read_before_anything_is_sent) {
  const std::string refusal = "invalid args `req` for command `api_request`: ";
  struct Case {
    std::string args;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {R"({"req":{"path":"/v1/x"}})", "missing field `method`"},
      {R"({"req":{"method":"GET","path":5}})", "invalid type: integer `5`, expected a string"},
      {R"({"req":{"method":"GET","path":"/v1/x","query":[["a"]]}})", "invalid length 1, expected a tuple of size 2"},
      {R"({"req":{"method":"GET","path":"/v1/x","query":[["a","b","c"]]}})",
       "invalid length 3, expected a tuple of size 2"},
      {R"({"req":{"method":"GET","path":"/v1/x","query":[["a",1]]}})", "invalid type: integer `1`, expected a string"},
      {R"({"req":{"method":"GET","path":"/v1/x","headers":{"a":"b"}}})", "invalid type: map, expected a sequence"},
      {R"({"req":{"method":"GET","path":"/v1/x","headers":["a"]}})",
       "invalid type: string \"a\", expected a tuple of size 2"},
      {R"({"req":"GET /v1/x"})", "invalid type: string \"GET /v1/x\", expected struct ApiRequest"},
      {R"({})", "command api_request missing required key req"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(invoke("api_request", c.args), rejected(refusal + c.reason));
  }
  const Answer repeated = invoke("api_request", R"({"req":{"method":"GET","method":"POST","path":"/v1/x"}})");
  EXPECT_FALSE(repeated.ok);
  EXPECT_TRUE(repeated.json.starts_with("\"" + refusal + "duplicate field `method`")) << repeated;
  EXPECT_EQ(server.connections(), 0);

  // Null members count as absent and the unknown member "other" is ignored: the request goes out
  // with no query and an empty body.
  EXPECT_EQ(request(req("GET", "/v1/x", R"(,"query":null,"headers":null,"body":null,"other":[1])"), ok_reply("")),
            resolved(R"({"status":200,"headers":[],"body":""})"));
  const auto plain = parse_request(server.received());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->target(), "/v1/x");
  EXPECT_EQ(plain->body(), "");
}

TEST_F(ApiCommands, the_page_write_goes_out_with_the_hosts_bearer_and_one_content_type) {
  // The page's request as its daemon client sends it: the placeholder bearer, no
  // content type of its own.
  const std::string args =
      req("post", "/v1/profiles",
          R"(,"query":[["a b","1"]],"headers":[["authorization","Bearer proxied-by-host"],["accept","application/json"]],)"
          R"("body":{"name":"x"})");
  EXPECT_EQ(request(args, "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"),
            resolved(R"({"status":201,"headers":[],"body":""})"));
  const std::string received = server.received();
  // Searches the raw bytes, so the placeholder is found wherever it might have been copied, not
  // just in the header parsed below.
  EXPECT_EQ(received.find("proxied-by-host"), std::string::npos) << received;
  const auto parsed = parse_request(received);
  ASSERT_TRUE(parsed);
  // The pair "a b", "1" is form-encoded, with the space as a plus, and the lower-case post goes
  // out as POST.
  EXPECT_EQ(parsed->target(), "/v1/profiles?a+b=1");
  EXPECT_EQ(parsed->method_string(), "POST");
  const auto bearers = parsed->equal_range(boost::beast::http::field::authorization);
  // Counting matters: a bearer added beside the page's header, not in its place, would give 2.
  ASSERT_EQ(std::distance(bearers.first, bearers.second), 1);
  EXPECT_EQ(bearers.first->value(), "Bearer secret-token");
  // The page named no content type, so this one is added by the host for the JSON body.
  EXPECT_EQ(parsed->count(boost::beast::http::field::content_type), 1u);
  EXPECT_EQ(parsed->body(), R"({"name":"x"})");
}

TEST_F(ApiCommands, replies_on_automation_key_paths_are_screened_for_key_text) {
  const Answer screened = rejected("automation.response");
  struct Case {
    std::string what;
    std::string path;
    std::string reply;
    std::optional<Answer> answer;  // none: the reply object of the 200 with an empty header list
  };
  // The key prefix is matched without regard to letter case, in texts, member names, headers and
  // error replies alike. A body that is not exactly one JSON value without repeated members is
  // rejected even with no prefix in it, whereas an empty body passes. The text "vorn_s" passes
  // because it is shorter than the prefix, and api-keysX because it is another path, while the
  // doubled and trailing slashes of /v1/automation//api-keys/ still lead to screening.
  const std::vector<Case> cases = {
      {"the prefix in a text", "/v1/automation/api-keys", ok_reply(R"({"items":[{"hint":"VORN_SK_abc"}]})"), screened},
      {"the prefix in a member name", "/v1/automation/api-keys/k1", ok_reply(R"({"a":{"xVorn_sk_":1}})"), screened},
      {"the prefix in a header value", "/v1/automation/api-keys",
       ok_reply("{}", "Content-Type: application/json; x=VORN_SK_1\r\n"), screened},
      {"a plain-text body", "/v1/automation/api-keys", ok_reply("no keys here"), screened},
      {"a value followed by junk", "/v1/automation/api-keys", ok_reply("{} x"), screened},
      {"a repeated member", "/v1/automation/api-keys", ok_reply(R"({"a":1,"a":2})"), screened},
      {"an error status", "/v1/automation/api-keys",
       reply_of("500 Internal Server Error", R"({"error":"vorn_sk_v1"})"), screened},
      {"the path as the daemon routes it", "/v1/automation//api-keys/", ok_reply(R"(["vorn_sk_"])"), screened},
      {"an empty body", "/v1/automation/api-keys", ok_reply(""), resolved(R"({"status":200,"headers":[],"body":""})")},
      {"clean JSON with white space after it", "/v1/automation/api-keys", ok_reply("[1,true,null,\"vorn_s\"] \n"),
       resolved(R"({"status":200,"headers":[],"body":"[1,true,null,\"vorn_s\"] \n"})")},
      {"another path", "/v1/automation/api-keysX", ok_reply("VORN_SK_abc"),
       resolved(R"({"status":200,"headers":[],"body":"VORN_SK_abc"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(request(req("GET", c.path), c.reply), *c.answer);
  }
}

TEST_F(ApiCommands, rotation_is_confirmed_only_by_a_changed_token) {
  const std::string ok = ok_reply(R"({"ok":true})");
  struct Case {
    std::string what;
    std::string reply;
    std::function<void()> before_reply;
    Answer answer;
  };
  // A 200 alone proves nothing: the token file has to hold a different token afterwards, as when
  // secret-token is replaced by rotated-token. A 500 and a 200 with the old token give the same
  // text, and a stop and restart in between does not change that. A removed file is told apart by
  // an error naming its path.
  const std::vector<Case> cases = {
      {"the token rewritten, then 200", ok, [&] { write_token("rotated-token"); }, resolved(R"({"ok":true})")},
      {"200 with the token unchanged", ok, [] {}, rejected("automation.token_unchanged")},
      {"a 500", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n", [] {},
       rejected("automation.token_unchanged")},
      {"stopped and running again, then 200", ok,
       [&] {
         supervisor->publish_status(status_of(daemon::DaemonState::stopped));
         publish_running();
       },
       rejected("automation.token_unchanged")},
      {"the token removed, then 200", ok, [&] { std::filesystem::remove(token_file()); },
       rejected("token file " + token_file().string() + " is missing or empty")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Puts the starting token back for each case, since an earlier one may have rewritten or
    // removed the file.
    write_token("secret-token");
    EXPECT_EQ(invoke("api_token_rotate", "{}", ServerScript{{c.reply}, [&](std::size_t) { c.before_reply(); }}),
              c.answer);
    const auto sent = parse_request(server.received());
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->method_string(), "POST");
    EXPECT_EQ(sent->target(), "/v1/daemon/token/rotate");
    EXPECT_EQ(sent->body(), "");
    EXPECT_EQ(sent->count(boost::beast::http::field::content_type), 0u);
  }

  // The last case removed the file, and a missing token would give the error about the file
  // instead of the one expected here.
  write_token("secret-token");
  // With the server closed the request cannot be answered; that too is reported as an unchanged
  // token, and the file still holds the old one.
  server.close();
  EXPECT_EQ(invoke("api_token_rotate", "{}"), rejected("automation.token_unchanged"));
}

}  // namespace
