// The daemon's session state read from GET "/v1/licence" replies the daemon test
// program scripts: the classification and the status read from each, the
// signed-out view, and the error code of a refused body.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "guard_fixture.hpp"
#include "session/daemon_session.hpp"

namespace {

using namespace vorn::desktop;
using session::DaemonSessionReply;
using Kind = DaemonSessionReply::Kind;

// Reads a scripted reply in two ways: classified() sends the GET itself and hands the response to
// the classifier, read() goes through the session manager. Each sends one request per call while
// the daemon runs, and the request count at the end of the first test rests on that.
class SessionState : public GuardFixture {
 protected:
  // A call that fails marks the test as failed but does not end it: a default DaemonSessionReply
  // goes back, so the caller's own checks still run under the name of their case.
  DaemonSessionReply classified() {
    auto reply = run(api::daemon_call(*client, *supervisor, connection(), {"GET", "/v1/licence"}));
    EXPECT_TRUE(reply) << (reply ? "" : reply.error());
    return reply ? session::classify_session_status_response(*reply) : DaemonSessionReply{};
  }
  // `taken` is for a connection captured earlier, such as one from before the daemon was stopped.
  // Without it, connection() is asked at the time of the call.
  std::optional<native_transport::DaemonSessionStatus> read(
      const std::optional<daemon::DaemonConnection>& taken = std::nullopt) {
    return run(home.manager().read_daemon_session_state(*client, *supervisor, taken ? *taken : connection()));
  }
};

TEST_F(SessionState, each_reply_is_classified_and_read_by_its_members) {
  struct Case {
    const char* name;
    LicenceReply reply;
    Kind kind;
    // Runs twice per Status case, on the classifier's status and on the manager's, so both ways of
    // reading must agree. Calling an empty std::function throws, so a row of Kind::Status needs a
    // check; the other kinds may leave it out.
    std::function<void(const native_transport::DaemonSessionStatus&)> check = {};
    // Compared only for Kind::Unauthorized. An error text is kept even when it is empty, while a
    // body that is not JSON, or an error that is a number, gives "unauthorized".
    std::string error = {};
    // Compared only for Kind::OtherStatus.
    std::uint16_t http_status = 0;
  };
  using Status = native_transport::DaemonSessionStatus;
  // A wrong type in an optional member empties that member and the reply stays a Status; a `state`
  // that is no text, or a body that is not exactly one object without repeated keys, makes the
  // whole reply Unreadable. logout_seq has to be written as a plain unsigned whole number: 0 is
  // kept, while -1, 1.5 and 1e3 leave it empty.
  const std::vector<Case> cases = {
      {"state alone", {200, R"({"state":"active"})"}, Kind::Status,
       [](const Status& s) {
         EXPECT_EQ(s.state, "active");
         EXPECT_FALSE(s.online.has_value());
         EXPECT_FALSE(s.device_id || s.sign_pub || s.workspace_id || s.account_id);
         EXPECT_FALSE(s.registered_kx_marker);
         EXPECT_FALSE(s.logout_seq);
       }},
      {"every member",
       {200, R"({"state":"active","online":true,"device_id":"D","sign_pub":"P","workspace":{"id":"W"},)"
             R"("account_id":"A","capabilities":["x","registered_kx_marker"],"logout_seq":7,"other":1})"},
       Kind::Status,
       [](const Status& s) {
         EXPECT_EQ(s.online, true);
         EXPECT_EQ(s.device_id, "D");
         EXPECT_EQ(s.sign_pub, "P");
         EXPECT_EQ(s.workspace_id, "W");
         EXPECT_EQ(s.account_id, "A");
         EXPECT_TRUE(s.registered_kx_marker);
         EXPECT_EQ(s.logout_seq, 7U);
       }},
      {"online not a boolean", {200, R"({"state":"active","online":"true"})"}, Kind::Status,
       [](const Status& s) { EXPECT_FALSE(s.online.has_value()); }},
      {"state a number", {200, R"({"state":1})"}, Kind::Unreadable},
      {"an array body", {200, R"([{"state":"active"}])"}, Kind::Unreadable},
      {"a non-JSON body", {200, "state=active"}, Kind::Unreadable},
      {"a repeated key", {200, R"({"state":"active","state":"signed_out"})"}, Kind::Unreadable},
      {"a second value", {200, R"({"state":"active"} {})"}, Kind::Unreadable},
      {"logout_seq -1", {200, R"({"state":"active","logout_seq":-1})"}, Kind::Status,
       [](const Status& s) { EXPECT_FALSE(s.logout_seq); }},
      {"logout_seq 1.5", {200, R"({"state":"active","logout_seq":1.5})"}, Kind::Status,
       [](const Status& s) { EXPECT_FALSE(s.logout_seq); }},
      {"logout_seq 1e3", {200, R"({"state":"active","logout_seq":1e3})"}, Kind::Status,
       [](const Status& s) { EXPECT_FALSE(s.logout_seq); }},
      {"logout_seq 0", {200, R"({"state":"active","logout_seq":0})"}, Kind::Status,
       [](const Status& s) { EXPECT_EQ(s.logout_seq, 0U); }},
      {"the capability with a blank", {200, R"({"state":"active","capabilities":["registered_kx_marker "]})"},
       Kind::Status, [](const Status& s) { EXPECT_FALSE(s.registered_kx_marker); }},
      {"capabilities not a list", {200, R"({"state":"active","capabilities":"registered_kx_marker"})"},
       Kind::Status, [](const Status& s) { EXPECT_FALSE(s.registered_kx_marker); }},
      {"workspace a text", {200, R"({"state":"active","workspace":"w"})"}, Kind::Status,
       [](const Status& s) { EXPECT_FALSE(s.workspace_id); }},
      {"401 non-JSON", {401, "nope"}, Kind::Unauthorized, {}, "unauthorized"},
      {"401 empty error", {401, R"({"error":""})"}, Kind::Unauthorized, {}, ""},
      {"401 error a number", {401, R"({"error":5})"}, Kind::Unauthorized, {}, "unauthorized"},
      {"401 error code", {401, R"({"error":"daemon.token"})"}, Kind::Unauthorized, {}, "daemon.token"},
      {"403", {403, R"({"state":"active"})"}, Kind::OtherStatus, {}, "", 403},
  };
  std::vector<LicenceReply> replies;
  for (const Case& c : cases) replies.push_back(c.reply);
  // The replies are fixed before the daemon starts and stand in the order of the cases, so
  // answer_with(i) below picks the reply of cases[i].
  start_with(replies);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    answer_with(i);
    const DaemonSessionReply reply = classified();
    EXPECT_EQ(reply.kind, c.kind);
    const auto status = read();
    EXPECT_EQ(status.has_value(), c.kind == Kind::Status) << "read_daemon_session_state";
    if (c.kind == Kind::Status) {
      // Both optionals must hold a value before the checks dereference them, so a miss ends the
      // test here.
      ASSERT_TRUE(reply.status && status);
      c.check(*reply.status);
      c.check(*status);
    }
    if (c.kind == Kind::Unauthorized) {
      EXPECT_EQ(reply.error, c.error);
    }
    if (c.kind == Kind::OtherStatus) {
      EXPECT_EQ(reply.http_status, c.http_status);
    }
  }
  // Two reads for each of the 20 cases make 40 requests. A read that was answered from memory, or
  // sent twice, would change the count.
  EXPECT_EQ(recorded_calls(record_file, "/v1/licence").size(), 2 * cases.size());
  for (const RecordedCall& call : recorded_calls(record_file, "/v1/licence")) {
    EXPECT_EQ(call.method, "GET");
    EXPECT_EQ(call.target, "/v1/licence");
    EXPECT_EQ(call.body, "");
  }

  // Taken while the daemon still runs, so the read gets a connection that was real and comes back
  // empty because the daemon is gone.
  const auto taken = connection();
  stop_daemon();
  EXPECT_FALSE(read(taken)) << "no daemon";
}

TEST_F(SessionState, only_exactly_signed_out_reports_the_daemon_signed_out) {
  start_with({{200, R"({"state":"signed_out"})"}, {200, R"({"state":"Signed_out"})"}, {401, R"({"state":"signed_out"})"}});
  // The index of a reply above, then the expected answer: another letter case does not count, nor
  // does the exact text under a 401.
  const std::pair<std::size_t, bool> cases[] = {{0, true}, {1, false}, {2, false}};
  for (const auto& [index, signed_out] : cases) {
    SCOPED_TRACE(index);
    answer_with(index);
    EXPECT_EQ(run(session::daemon_reports_signed_out(objects, connection())), signed_out);
  }
  // Reply 0 gave true while the daemon ran, so the false below comes from the stop and not from
  // the reply.
  answer_with(0);
  const auto taken = connection();
  stop_daemon();
  EXPECT_FALSE(run(session::daemon_reports_signed_out(objects, taken))) << "the daemon stopped";
}

// Needs no daemon. An empty error text is returned as it is; "unknown" is given for a body that is
// not JSON, for an array, and for an error that is not text.
TEST(SessionErrorCode, is_the_error_text_of_an_object_else_unknown) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"error":"sync.locked"})", "sync.locked"}, {"x", "unknown"},          {R"({"error":3})", "unknown"},
      {R"(["sync.locked"])", "unknown"},             {R"({"error":""})", ""},
  };
  for (const auto& [body, code] : cases) EXPECT_EQ(session::parse_session_error_code(body), code) << body;
}

}  // namespace
