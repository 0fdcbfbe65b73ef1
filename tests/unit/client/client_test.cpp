// The loopback client against daemons served by the daemon test program run as
// "vornd" from a signed payload: discovery and its re-checks on the real records,
// processes and listeners, and the HTTP rules against answers scripted in a file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "client/discovery.hpp"
#include "client/http_failure.hpp"
#include "client/request.hpp"
#include "daemon_homes.hpp"
#include "home/record_writer.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "protection/held_folder.hpp"
#include "scoped_env.hpp"
#include "tcp_peer_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::client::CancelHandle;
using vorn::client::RuntimeConnection;
using vorn::records::RuntimeInstance;
using vorn::runtime::is_runtime_unavailable;

// Sixty-four lower-case hex characters, the form the token parser accepts; SetUp stores them with
// one line feed behind.
const std::string kToken = std::string(32, '7') + std::string(32, 'c');

// The length is computed from the body, so a caller can vary the status line or the body and still
// have a consistent answer.
std::string ok_answer(const std::string& status_line = "HTTP/1.1 200 OK", const std::string& body = "{}") {
  return status_line + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: application/json\r\n\r\n" + body;
}

class ServedHome : public ::testing::Test {
 protected:
  // The install must succeed before the token is written into the home. Both steps are asserted,
  // because a test on a half-prepared home would see refusals for the wrong reason.
  void SetUp() override {
    ASSERT_THAT(homes.setup(payload, home), ::testing::StartsWith(R"({"installId")"));
    ASSERT_TRUE(vorn::home::write_token_record(home.string(), kToken + "\n"));
  }

  // A daemon serving the home on 127.0.0.1 with `extra` arguments after the host.
  void serve(const std::vector<std::string>& extra = {}) {
    // The program prints two lines in a fixed order: first the prepared runtime as JSON, then the
    // port it listens on. A missing second line becomes port 0, which the last check turns into a
    // failure.
    std::vector<std::string> args{"serve", R"({"home":")" + home.string() + R"("})", "127.0.0.1"};
    args.insert(args.end(), extra.begin(), extra.end());
    daemon = homes.start(payload, args);
    prepared = daemon->wait_for("").value_or("(no output)");
    ASSERT_THAT(prepared, ::testing::StartsWith("{"));
    port = static_cast<std::uint16_t>(std::stoi(daemon->wait_for("").value_or("0")));
    ASSERT_NE(port, 0);
  }

  [[nodiscard]] std::string instance_text() const { return read_text(home / "local" / "runtime-instance.json"); }

  // Replaces the record that the running daemon published, going through the record writer, so a
  // test can change what the client reads while process and listener stay as they were.
  void write_instance(const std::string& text) const {
    auto local = vorn::protection::open_protected(home.string(), "local", false);
    ASSERT_TRUE(local);
    ASSERT_TRUE(vorn::home::write_record_file(*local, vorn::protection::RecordKind::RuntimeInstance, text));
  }

  // Runs the two steps of a connection in order and passes on a discovery error unchanged. The
  // three seconds start after discovery has finished, so slow discovery does not use them up.
  [[nodiscard]] vorn::runtime::IoResult<RuntimeConnection> connect() const {
    auto found = vorn::client::discover_runtime_instance(home.string());
    if (!found) return std::unexpected(std::move(found).error());
    return vorn::client::open_runtime_connection(std::move(*found),
                                                 std::chrono::steady_clock::now() + std::chrono::seconds(3));
  }

  // The members depend on their order. homes must exist before data_env_, payload and home, which
  // are built from it, and daemon comes after them, so on destruction the child process goes first
  // and the folders it serves go later.
  ScopedEnv key_{"VORN_TEST_RUNTIME_RELEASE_KEY", daemon_release_key().public_key().c_str()};
  // The sanitized client re-checks slowly on a loaded machine; no case here waits
  // for the request's own time limit.
  ScopedEnv window_{"VORN_TEST_REQUEST_WINDOW_MS", "60000"};
  ScopedEnv peer_window_{"VORN_TEST_PEER_WINDOW_MS", "60000"};
  DaemonHomes homes{"vornd-client"};
  ScopedEnv data_env_{"XDG_DATA_HOME", homes.data.c_str()};
  PayloadFixture& payload = homes.payload("1.2.3");
  fs::path home = homes.temp.path() / "home";
  std::unique_ptr<ChildProcess> daemon;
  std::string prepared;
  std::uint16_t port = 0;
  // Shared by the requests of a test; it stays unset except where a test cancels on purpose.
  CancelHandle cancel;
};

TEST_F(ServedHome, DiscoveryRefusesEveryInstanceItCannotProve) {
  serve();
  const std::string published = instance_text();
  // The parsed published record is the baseline: it is first shown to be accepted unchanged, so
  // each later refusal is due to the one change made.
  const RuntimeInstance original = RuntimeInstance::from_json(published).value();
  {
    auto found = vorn::client::discover_runtime_instance(home.string());
    ASSERT_TRUE(found) << vorn::runtime::display_text(found.error());
    EXPECT_EQ(found->instance, original);
    EXPECT_EQ(found->descriptor.home, home.string());
  }
  // Several rows keep the meaning and change just the spelling: +00:00 is the same instant as Z,
  // and a leading zero leaves the tick count equal. They are refused all the same, so the form of
  // a field counts and not its value alone. The pid 0x80000000 is 2^31, one above the largest
  // signed 32-bit number.
  const struct {
    const char* name;
    std::function<void(RuntimeInstance&)> change;
  } cases[] = {
      {"pid 0", [](RuntimeInstance& i) { i.pid = 0; }},
      {"pid beyond 31 bits", [](RuntimeInstance& i) { i.pid = 0x80000000u; }},
      {"upper-case generation",
       [](RuntimeInstance& i) {
         // The cast is needed because toupper is undefined for negative char values; digits and
         // hyphens pass through unchanged.
         for (char& c : i.generation) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }},
      {"offset instead of Z", [](RuntimeInstance& i) { i.started_at.back() = '+', i.started_at += "00:00"; }},
      {"mapped IPv4 endpoint", [](RuntimeInstance& i) { i.endpoint.host = "::ffff:127.0.0.1"; }},
      {"windows start identity",
       [](RuntimeInstance& i) { i.process_start.value = vorn::records::ProcessStart::Windows{"133475000000000000"}; }},
      {"start ticks with a leading zero",
       [](RuntimeInstance& i) {
         std::get<vorn::records::ProcessStart::Linux>(i.process_start.value).start_ticks.insert(0, "0");
       }},
      {"another daemon digest", [](RuntimeInstance& i) { i.daemon_sha256 = std::string(64, 'e'); }},
      {"another install id", [](RuntimeInstance& i) { i.install_id = "0b5e6d1c-3f2a-4c8e-9d7b-1a2b3c4d5e6f"; }},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps the changes from adding up.
    RuntimeInstance changed = original;
    c.change(changed);
    write_instance(changed.to_json());
    const auto found = vorn::client::discover_runtime_instance(home.string());
    ASSERT_FALSE(found) << c.name;
    EXPECT_TRUE(is_runtime_unavailable(found.error())) << c.name << ": " << vorn::runtime::display_text(found.error());
  }
  // With no record at all the client reports the same kind of error as for a wrong one, so callers
  // need not tell the two apart.
  fs::remove(home / "local" / "runtime-instance.json");
  const auto absent = vorn::client::discover_runtime_instance(home.string());
  ASSERT_FALSE(absent);
  EXPECT_TRUE(is_runtime_unavailable(absent.error()));
}

TEST_F(ServedHome, AWildcardListenerOnTheDaemonsPortFailsTheRecheck) {
  serve();
  Listener wildcard("0.0.0.0", port, true);
  // Confirms that the listener really took the daemon's port; on another port the test would prove
  // nothing.
  ASSERT_EQ(wildcard.port, port);
  const auto found = vorn::client::discover_runtime_instance(home.string());
  ASSERT_FALSE(found);
  EXPECT_TRUE(is_runtime_unavailable(found.error()));
}

TEST_F(ServedHome, TheTokenMustBeTheRuntimesExactText) {
  serve();
  // Each text is the right token with a wrong ending, or a right length in the wrong letter case.
  // The daemon keeps running throughout, so the token record alone decides.
  for (const std::string& bad : {kToken + "\r\n", kToken + "\n\n", std::string(64, 'C')}) {
    ASSERT_TRUE(vorn::home::write_token_record(home.string(), bad));
    const auto connection = connect();
    ASSERT_FALSE(connection);
    EXPECT_TRUE(is_runtime_unavailable(connection.error()));
  }
  // The bare token without a line feed is accepted too, while the record from SetUp had one; in
  // both forms the connection holds the 64 characters alone.
  ASSERT_TRUE(vorn::home::write_token_record(home.string(), kToken));
  const auto connection = connect();
  ASSERT_TRUE(connection) << vorn::runtime::display_text(connection.error());
  EXPECT_EQ(connection->token.view(), kToken);
}

TEST_F(ServedHome, TheRuntimesOwnHandshakeAgreesWithTheRecords) {
  serve();
  auto connection = connect();
  ASSERT_TRUE(connection) << vorn::runtime::display_text(connection.error());
  const auto handshake = vorn::client::perform_handshake(*connection, cancel.flag());
  ASSERT_TRUE(handshake) << vorn::runtime::display_text(handshake.error());
  EXPECT_EQ(handshake->generation, connection->runtime.instance.generation);
  EXPECT_EQ(handshake->home, home.string());
  // 43 is the length of 32 bytes in unpadded base64url: 256 bits in groups of 6 need 42.7
  // characters, rounded up. The next check allows that alphabet and so rules out '=', '+' and '/'.
  EXPECT_EQ(handshake->nonce.size(), 43u);
  EXPECT_EQ(handshake->nonce.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // Pins the first and last members of the compact text, whose other members are left open here.
  // The target ties this expectation to Linux on x64.
  const std::string json = vorn::json::to_compact_text(vorn::client::handshake_to_json(*handshake));
  EXPECT_THAT(json, ::testing::StartsWith(R"({"app_version":"1.2.3","auth_protocol":)"));
  EXPECT_THAT(json, ::testing::EndsWith(R"("target":"linux-x64"})"));
}

// A failed re-check ends the connection: the failing request and every later one.
void expect_failed_for_good(RuntimeConnection& connection, const CancelHandle& cancel) {
  // The first round meets the failure and the second shows that it sticks. An ASSERT in this
  // helper leaves the helper and not the calling test, which goes on with its next line.
  for (int i = 0; i < 2; ++i) {
    const auto answer = vorn::client::perform_handshake(connection, cancel.flag());
    ASSERT_FALSE(answer) << i;
    EXPECT_TRUE(is_runtime_unavailable(answer.error())) << i;
    EXPECT_TRUE(connection.runtime.failed) << i;
  }
}

TEST_F(ServedHome, ANewGenerationOrAKilledDaemonEndsTheConnection) {
  serve();
  {
    auto connection = connect();
    ASSERT_TRUE(connection) << vorn::runtime::display_text(connection.error());
    // One handshake must succeed first, so the later failure is owed to the new generation and not
    // to a connection that never worked.
    ASSERT_TRUE(vorn::client::perform_handshake(*connection, cancel.flag()));
    RuntimeInstance renewed = connection->runtime.instance;
    // Everything else in the record still fits the running daemon, so the generation alone breaks
    // the connection.
    renewed.generation = "0b5e6d1c-3f2a-4c8e-9d7b-1a2b3c4d5e6f";
    const std::string published = instance_text();
    write_instance(renewed.to_json());
    expect_failed_for_good(*connection, cancel);
    // Puts the true record back, without which the second connect below would already be refused.
    write_instance(published);
  }
  auto connection = connect();
  ASSERT_TRUE(connection) << vorn::runtime::display_text(connection.error());
  daemon->signal(SIGKILL);
  // Waiting for the exit makes sure that the process is gone before the next request; otherwise
  // the handshake could still reach it.
  ASSERT_TRUE(daemon->wait_exit());
  expect_failed_for_good(*connection, cancel);
  EXPECT_TRUE(connection->runtime.peer->failed.load());
}

class WireHome : public ServedHome {
 protected:
  // The daemon answering every request with the answer file, `piece` bytes a write.
  void serve_wire(const std::string& piece = "0") {
    // The file is created empty before the daemon gets its path. Tests rewrite it later while the
    // same daemon runs, so one process can serve a whole table of answers.
    write_text(answer, "");
    serve({answer.string(), piece});
  }

  // The answer to one request on a fresh connection with `bytes` scripted.
  vorn::runtime::IoResult<std::string> exchange(const std::string& bytes, std::string_view path = "/v1/browsers") {
    // The bytes are in place before the request goes out. The new connection per call matters
    // because a refused answer may end a connection for good, and the next case must not inherit
    // that.
    write_text(answer, bytes);
    auto connection = connect();
    if (!connection) return std::unexpected(std::move(connection).error());
    return vorn::client::send_runtime_request(*connection, "GET", path, "", std::nullopt, cancel.flag());
  }

  // The bytes of the next request the daemon received.
  std::string received() {
    // "request " has 8 characters, which substr removes to leave a JSON text with the raw request.
    // With no such line the fallback leaves null, which is not text, so the result is an empty
    // string.
    const auto line = daemon->wait_for("request ").value_or("request null");
    const auto value = vorn::json::parse_json_value(line.substr(8));
    return value && value->as_text() ? *value->as_text() : std::string();
  }

  // A handshake answer agreeing with the served daemon, its capabilities `list`.
  std::string handshake_answer(const std::string& list, const std::string& nonce = "{{nonce}}") {
    // Reads both published records, so it can be called only once the daemon is serving. Its other
    // members then agree with the daemon, and a test varies the capabilities or the nonce alone.
    const RuntimeInstance instance = RuntimeInstance::from_json(instance_text()).value();
    const auto descriptor = vorn::records::RuntimeDescriptor::from_json(read_text(home / "local" / "runtime.json")).value();
    const std::string body =
        R"({"app_version":"1.2.3","auth_protocol":"vorn-native-auth/v1","capabilities":[)" + list +
        R"(],"daemon_sha256":")" + instance.daemon_sha256 + R"(","engine_ticket":"vorn-launch/v1","generation":")" +
        instance.generation + R"(","home":")" + home.string() + R"(","install_id":")" + descriptor.install_id +
        R"(","lifecycle":"desktop","nonce":")" + nonce + R"(","pid":)" + std::to_string(instance.pid) +
        R"(,"protocol":"vorn-runtime/v1","target":"linux-x64"})";
    // The placeholder has 9 characters and makes room for a nonce of 43, so the sent body is 34
    // longer than the string here. 9 - 43 is -34, and subtracting it adds 34 in unsigned
    // arithmetic too: a body of 600 is announced as 634. A nonce given literally leaves the length
    // as it is.
    const std::size_t sent = body.size() - (nonce == "{{nonce}}" ? 9 - 43 : 0);
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(sent) +
           "\r\nContent-Type: application/json\r\n\r\n" + body;
  }

  // Built from homes, which exists by then because the base class is constructed first.
  fs::path answer = homes.temp.path() / "answer.bin";
};

TEST_F(WireHome, AGetSendsExactlyTheFixedHeadAndReadsTheBody) {
  serve_wire();
  const auto body = exchange(ok_answer());
  ASSERT_TRUE(body) << vorn::runtime::display_text(body.error());
  EXPECT_EQ(*body, "{}");
  // Compares the whole request, so an added, missing or reordered header fails the test, even one
  // that a server would tolerate.
  EXPECT_EQ(received(), "GET /v1/browsers HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nAuthorization: Bearer " + kToken +
                            "\r\nContent-Type: application/json\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n");
  // A plus sign before the status number is accepted, while the table of refused answers has one
  // before the length, where it is not.
  const auto plus = exchange(ok_answer("HTTP/1.1 +200 OK"));
  ASSERT_TRUE(plus) << vorn::runtime::display_text(plus.error());
  EXPECT_EQ(*plus, "{}");
}

TEST_F(WireHome, AnswersOutsideTheDaemonsFormAreRefused) {
  serve_wire();
  const std::string json = "Content-Type: application/json\r\n";
  const std::string two = "Content-Length: 2\r\n";
  // The rows depart from an acceptable answer in one respect each. Some sit just past a limit:
  // 65537 is one more than the largest body, and the status line with its line end has 17 bytes,
  // so 8192 - 17 fillers make 8192 in all. The repeated length has the same value in another
  // letter case, so the repetition itself is refused. In the last row the length says 2 but 4
  // bytes follow the head.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"charset without space", "HTTP/1.1 200 OK\r\n" + two + "Content-Type: application/json;charset=utf-8\r\n\r\n{}"},
      {"type in capitals", "HTTP/1.1 200 OK\r\n" + two + "Content-Type: Application/JSON\r\n\r\n{}"},
      {"length 65537", "HTTP/1.1 200 OK\r\nContent-Length: 65537\r\n" + json + "\r\n{}"},
      {"length with plus", "HTTP/1.1 200 OK\r\nContent-Length: +2\r\n" + json + "\r\n{}"},
      {"chunked", "HTTP/1.1 200 OK\r\n" + two + json + "Transfer-Encoding: chunked\r\n\r\n{}"},
      {"connection close", "HTTP/1.1 200 OK\r\n" + two + json + "Connection: Close\r\n\r\n{}"},
      {"location", "HTTP/1.1 200 OK\r\n" + two + json + "Location: /v1/x\r\n\r\n{}"},
      {"two lengths", "HTTP/1.1 200 OK\r\n" + two + "content-length: 2\r\n" + json + "\r\n{}"},
      {"nothing after the code", "HTTP/1.1 200\r\n" + two + json + "\r\n{}"},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\n" + two + json + "\r\n{}"},
      {"8192 bytes without a blank line", "HTTP/1.1 200 OK\r\n" + std::string(8192 - 17, 'x')},
      {"bytes behind the body", ok_answer() + "{}"},
  };
  for (const auto& c : cases) {
    const auto body = exchange(c.bytes);
    ASSERT_FALSE(body) << c.name;
    EXPECT_TRUE(is_runtime_unavailable(body.error())) << c.name << ": " << vorn::runtime::display_text(body.error());
  }
}

TEST_F(WireHome, AnUnexpectedStatusCarriesTheDaemonsReply) {
  serve_wire();
  // The two rows mirror each other: the shutdown expects 202 and gets 200, the other path expects
  // 200 and gets 202. A success code is therefore not enough by itself; it has to be the one for
  // the path.
  const struct {
    std::string path;
    std::string status_line;
    std::uint16_t status;
  } cases[] = {
      {"/v1/daemon/shutdown", "HTTP/1.1 200 OK", 200},
      {"/v1/browsers", "HTTP/1.1 202 Accepted", 202},
  };
  for (const auto& c : cases) {
    const auto body = exchange(ok_answer(c.status_line, R"({"error":"x"})"), c.path);
    ASSERT_FALSE(body) << c.path;
    // Unlike a malformed answer, a well-formed one with the wrong status is not reported as
    // runtime unavailable. The error carries status and body as a detail for the caller, and its
    // text names the status but leaves the body out.
    EXPECT_EQ(body.error().kind(), vorn::runtime::ErrorKind::Other);
    const auto* failure = body.error().detail<vorn::client::HttpFailure>();
    ASSERT_NE(failure, nullptr) << c.path;
    EXPECT_EQ(failure->status, c.status);
    EXPECT_EQ(failure->body, R"({"error":"x"})");
    EXPECT_EQ(vorn::client::http_failure_text(*failure), "native HTTP status " + std::to_string(c.status));
  }
  const auto accepted = exchange(ok_answer("HTTP/1.1 202 Accepted"), "/v1/daemon/shutdown");
  ASSERT_TRUE(accepted) << vorn::runtime::display_text(accepted.error());
}

TEST_F(WireHome, MalformedRequestsAreRefusedBeforeAnythingIsSent) {
  serve_wire();
  // A good answer is scripted on purpose: a bad request that did get sent would succeed and so
  // fail the check in the loop.
  write_text(answer, ok_answer());
  auto connection = connect();
  ASSERT_TRUE(connection) << vorn::runtime::display_text(connection.error());
  const struct {
    const char* method;
    const char* path;
    std::optional<std::string_view> permit;
  } cases[] = {
      {"get", "/v1/browsers", std::nullopt},
      {"PUT", "/v1/browsers", std::nullopt},
      {"GET", "/v2/x", std::nullopt},
      {"GET", "/v1", std::nullopt},
      {"GET", "/v1/a b", std::nullopt},
      {"GET", "/v1/browsers", "0B5E6D1C-3F2A-4C8E-9D7B-1A2B3C4D5E6F"},
  };
  // All rows share one connection, and the valid request after the loop uses it as well, so a
  // request refused for its form does not end the connection.
  for (const auto& c : cases) {
    const auto body = vorn::client::send_runtime_request(*connection, c.method, c.path, "", c.permit, cancel.flag());
    ASSERT_FALSE(body) << c.method << " " << c.path;
    EXPECT_TRUE(is_runtime_unavailable(body.error()));
  }
  const std::string permit = "0b5e6d1c-3f2a-4c8e-9d7b-1a2b3c4d5e6f";
  ASSERT_TRUE(vorn::client::send_runtime_request(*connection, "POST", "/v1/x", "{}", permit, cancel.flag()));
  // The first request the daemon reports is this POST, which proves that none of the refused ones
  // reached it.
  EXPECT_THAT(received(), ::testing::StartsWith("POST /v1/x HTTP/1.1\r\n"));
}

TEST_F(WireHome, TheHandshakeTakesTheSevenCapabilitiesOnceInAnyOrderAndItsOwnNonce) {
  serve_wire();
  const std::string seven = R"("auth.loopback","auth.device_code","auth.install","engine.status",)"
                            R"("engine.install","profiles.managed","automation.scoped")";
  const std::string reversed = R"("automation.scoped","profiles.managed","engine.install","engine.status",)"
                               R"("auth.install","auth.device_code","auth.loopback")";
  // The foreign nonce also has 43 characters, so it is refused for not being the one sent and not
  // for its length. The repeated row still has seven entries, so counting them would not be
  // enough.
  const struct {
    const char* name;
    std::string answer;
    bool ok;
  } cases[] = {
      {"one repeated", handshake_answer(R"("auth.loopback","auth.loopback","auth.install","engine.status",)"
                                        R"("engine.install","profiles.managed","automation.scoped")"),
       false},
      {"one missing", handshake_answer(R"("auth.loopback","auth.device_code","auth.install","engine.status",)"
                                       R"("engine.install","profiles.managed")"),
       false},
      {"an eighth", handshake_answer(seven + R"(,"engine.ticket")"), false},
      {"another nonce", handshake_answer(seven, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"), false},
      {"another order", handshake_answer(reversed), true},
  };
  for (const auto& c : cases) {
    write_text(answer, c.answer);
    auto connection = connect();
    ASSERT_TRUE(connection) << c.name;
    const auto handshake = vorn::client::perform_handshake(*connection, cancel.flag());
    // The reversed list must pass, which makes the capabilities a set whose order does not matter.
    EXPECT_EQ(handshake.has_value(), c.ok) << c.name;
    if (!handshake) {
      EXPECT_TRUE(is_runtime_unavailable(handshake.error())) << c.name;
    }
  }
}

TEST_F(WireHome, TheCancelFlagEndsARequestTheDaemonIsSlowToAnswer) {
  serve_wire();
  // The answer file is still empty, so the request has nothing to read and stays waiting until it
  // is cancelled.
  auto connection = connect();
  ASSERT_TRUE(connection) << vorn::runtime::display_text(connection.error());
  // Written by the thread and read after join(), which orders the two accesses. The outer optional
  // tells whether the call returned, the inner result whether it succeeded.
  std::optional<vorn::runtime::IoResult<std::string>> result;
  std::thread request([&] {
    result = vorn::client::send_runtime_request(*connection, "GET", "/v1/browsers", "", std::nullopt, cancel.flag());
  });
  // Waiting for the request to arrive places the cancel in the wait for the answer and not before
  // the sending. It is an EXPECT because leaving the test here with a joinable thread would
  // terminate the program.
  EXPECT_THAT(received(), ::testing::StartsWith("GET /v1/browsers"));
  cancel.cancel();
  request.join();
  ASSERT_TRUE(result && !*result);
  EXPECT_TRUE(vorn::client::is_operation_refusal(result->error()));
  // A cancelled request has the same error kind as one that ran out of time.
  EXPECT_EQ(result->error().kind(), vorn::runtime::ErrorKind::TimedOut);
}

TEST_F(WireHome, AnAnswerSentOneByteAtATimeIsReadWhole) {
  // With one byte a write, the head, its blank line and the body can each be split between reads,
  // so the client has to collect them until the announced length is there.
  serve_wire("1");
  const auto body = exchange(ok_answer("HTTP/1.1 +200 OK"));
  ASSERT_TRUE(body) << vorn::runtime::display_text(body.error());
  EXPECT_EQ(*body, "{}");
}

}  // namespace
