// The event-stream context of a run against GET /v1/events/context of the daemon
// test program: the reply's size limit, its strict reading and format rules, the
// two principals compared, the statuses, and the resume point.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "run_fixture.hpp"

namespace run_test {
namespace {

using events::PrincipalPending;
using events::PrincipalSignedOut;

// Runs the context step alone, without a whole connection run: a test gives the session's
// principal and compares one returned text.
class ContextCheck : public RunFixture {
 protected:
  // The context reply of the current row, fetched for a session of `principal`:
  // "ok" or the end text.
  std::string fetch(events::EventsPrincipal principal, std::optional<daemon::DaemonConnection> over = std::nullopt) {
    // The snapshot below is taken from the session double, so the principal has to be in place
    // first.
    sessions->set(std::move(principal));
    // A test passes `over` to go on with a connection it took earlier, for instance one whose
    // daemon has ended since.
    const auto taken = over ? std::move(*over) : connection();
    auto snapshot = events::take_run_snapshot(*stream, *sessions, taken);
    if (!snapshot) return snapshot.error();
    // The coroutine shares ownership of this string, so a fetch that outlasts the wait below still
    // writes to live memory after this function has returned.
    auto out = std::make_shared<std::string>();
    auto ended = spawn(fetch_into(client, supervisor, sessions, stream, taken, *snapshot, out));
    if (ended.wait_for(std::chrono::minutes(1)) != std::future_status::ready) return "fetch did not end";
    return *out;
  }

 private:
  // Static, with its parameters by value: the coroutine frame owns them, so the references handed
  // to fetch_event_context stay valid until the fetch ends, whatever becomes of the caller.
  static boost::asio::awaitable<void> fetch_into(std::shared_ptr<vorn::desktop::api::ApiClient> client,
                                                 std::shared_ptr<daemon::Supervisor> supervisor,
                                                 std::shared_ptr<PrincipalDouble> sessions,
                                                 std::shared_ptr<events::EventStream> stream,
                                                 daemon::DaemonConnection taken, events::RunSnapshot snapshot,
                                                 std::shared_ptr<std::string> out) {
    auto fetching = events::fetch_event_context(*client, *supervisor, *sessions, *stream, taken, snapshot);
    auto fetched = co_await std::move(fetching);
    *out = fetched ? std::string("ok") : fetched.error();
  }
};

// A context padded with white space to `size` bytes.
std::string padded(std::string body, std::size_t size) {
  // JSON allows white space after a value, so the padding changes the length and not the meaning.
  // A body longer than `size` would be cut; the callers' bodies are far shorter.
  body.resize(size, ' ');
  return body;
}

// User and workspace stay those of known_principal(), so the key is the one thing that differs
// from the session.
std::string key_of(const std::string& key) { return context_body(known_json(kUser, kWorkspace, key)); }

// Every row pairs one canned reply with one session principal. The rows share a daemon and run in
// order, so a row must leave nothing live for the next.
TEST_F(ContextCheck, each_reply_ends_the_context_step_with_its_text) {
  struct Row {
    std::string what;
    unsigned status;
    std::string body;
    events::EventsPrincipal session;
    std::string expected;
  };
  const auto known = known_principal();
  const std::string g = kG;
  std::string upper = g;
  // std::toupper is undefined for negative values other than EOF, hence the step through unsigned
  // char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string g_v1 = g;
  // Index 14 is the version digit of a UUID: eight digits, a hyphen, four digits and a hyphen come
  // before it.
  g_v1[14] = '1';
  std::string user_v1 = kUser;
  user_v1[14] = '1';
  // The session must carry the same version 1 user_id as the reply; otherwise the row would end
  // with events.context_changed and say nothing about the format.
  auto known_v1 = known;
  known_v1.user_id = user_v1;
  std::string url_safe = kKey;
  // All 42 plus signs become hyphens while the length stays 44, so only the alphabet is wrong.
  for (char& c : url_safe) c = c == '+' ? '-' : c;
  // Differs from kWorkspace in the last digit alone, and is itself well formed, so the row reaches
  // the comparison of principals.
  const std::string other_workspace = "7c9e6679-7425-40de-944b-e07fc1f90ae8";
  const std::string signed_out_context = context_body(kSignedOut);

  // The key rows count in base64 units: 42 characters with two pads hold 31 bytes, 44 without a
  // pad hold 33, and cutting kKey to 43 characters drops just its pad. The rows with a member
  // added or repeated splice text at the outer braces, because a JSON writer working on an object
  // could not be relied on to repeat a name.
  const std::vector<Row> rows = {
      {"2048 bytes are parsed", 200, padded(signed_out_context, 2048), PrincipalSignedOut{}, "ok"},
      {"2049 bytes are not", 200, padded(signed_out_context, 2049), PrincipalSignedOut{}, "events.invalid_frame"},
      {"a fourth member", 200, R"({"extra":1,)" + signed_out_context.substr(1), PrincipalSignedOut{},
       "events.invalid_frame"},
      {"principal twice", 200, signed_out_context.substr(0, signed_out_context.size() - 1) + R"(,"principal":)" +
                                   kSignedOut + "}",
       PrincipalSignedOut{}, "events.invalid_frame"},
      {"state twice", 200, context_body(R"({"state":"confirmed_signed_out","state":"confirmed_signed_out"})"),
       PrincipalSignedOut{}, "events.invalid_frame"},
      {"a trailing line feed", 200, signed_out_context + "\n", PrincipalSignedOut{}, "ok"},
      {"an x after the value", 200, signed_out_context + "x", PrincipalSignedOut{}, "events.invalid_frame"},
      {"the frame protocol", 200,
       R"({"protocol":"vorn-events/v1","generation":")" + g + R"(","principal":)" + kSignedOut + "}",
       PrincipalSignedOut{}, "events.invalid_frame"},
      {"generation in upper case", 200, context_body(kSignedOut, upper), PrincipalSignedOut{},
       "events.invalid_frame"},
      {"generation of version 1", 200, context_body(kSignedOut, g_v1), PrincipalSignedOut{},
       "events.invalid_frame"},
      {"user_id of version 1", 200, context_body(known_json(user_v1)), known_v1, "ok"},
      {"the same known principal", 200, context_body(known_json()), known, "ok"},
      {"key URL-safe", 200, key_of(url_safe), known, "events.invalid_frame"},
      {"key unpadded", 200, key_of(kKey.substr(0, 43)), known, "events.invalid_frame"},
      {"key of 31 bytes", 200, key_of(std::string(42, 'A') + "=="), known, "events.invalid_frame"},
      {"key of 33 bytes", 200, key_of(std::string(44, 'A')), known, "events.invalid_frame"},
      {"unavailable, pending", 200, context_body(R"({"state":"unavailable","reason":"pending"})"), known,
       "events.disconnected"},
      {"unavailable, x", 200, context_body(R"({"state":"unavailable","reason":"x"})"), known,
       "events.invalid_frame"},
      {"signed out against confirmed signed out", 200, signed_out_context, PrincipalSignedOut{}, "ok"},
      {"signed out against known", 200, context_body(known_json()), PrincipalSignedOut{}, "events.context_changed"},
      {"pending against a valid context", 200, signed_out_context, PrincipalPending{}, "events.disconnected"},
      {"unavailable session against a valid context", 200, context_body(known_json()),
       events::PrincipalUnavailable{}, "events.disconnected"},
      {"another workspace", 200, context_body(known_json(kUser, other_workspace)), known, "events.context_changed"},
      {"404", 404, signed_out_context, PrincipalSignedOut{}, "events.unsupported"},
      {"503", 503, signed_out_context, PrincipalSignedOut{}, "events.disconnected"},
      {"204", 204, "", PrincipalSignedOut{}, "events.disconnected"},
  };
  // One route per row, each live while its row's file exists.
  std::string routes;
  // All routes have the same method and path, so the marker file is what selects one. No marker
  // exists yet when the daemon starts.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // quoted() escapes the body, which is JSON text itself and in one row ends with a line feed,
    // so that it fits in a string member of the scenario.
    routes += std::string(i == 0 ? "" : ",") + R"({"method":"GET","path":"/v1/events/context","status":)" +
              std::to_string(rows[i].status) + R"(,"body":)" + quoted(rows[i].body) + R"(,"if_exists":)" +
              quoted((temp.path() / ("row-" + std::to_string(i))).string()) + "}";
  }
  start_daemon(R"(,"routes":[)" + routes + "]");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    // The previous marker goes before the new one is written, so two routes are never live
    // together.
    if (i > 0) std::filesystem::remove(temp.path() / ("row-" + std::to_string(i - 1)));
    write_text(temp.path() / ("row-" + std::to_string(i)), "");
    EXPECT_EQ(fetch(rows[i].session), rows[i].expected);
  }
  // The total comes to one request per row, the rows with a pending or unavailable session
  // included.
  EXPECT_EQ(requests("/v1/events/context").size(), rows.size());
}

// The expected text is not spelled out: a direct daemon_call over the same dead connection
// supplies it, and the context step must pass it on unchanged.
TEST_F(ContextCheck, without_a_daemon_the_step_ends_with_the_calls_own_text) {
  start_daemon("");
  // Taken while the daemon still runs, since a snapshot is needed of a connection that is about to
  // go dead.
  const auto taken = connection();
  {
    // The inner scope gives the state lock back before the calls below, which are handed the same
    // supervisor.
    auto state = supervisor->lock_state();
    ASSERT_TRUE(state->child->process.kill());
    // Waiting after the kill makes sure the process has really ended before the first request goes
    // out.
    ASSERT_TRUE(state->child->process.wait());
  }
  // The daemon's own answer to the same request over the same connection.
  auto direct = std::make_shared<std::string>();
  // The lambda captures nothing and takes all it needs as parameters, which are copied into the
  // coroutine frame. Captures would live in the temporary lambda, gone at the end of this
  // statement while the coroutine may still run.
  auto called = spawn([](auto api, auto supervised, daemon::DaemonConnection c,
                         std::shared_ptr<std::string> out) -> boost::asio::awaitable<void> {
    vorn::desktop::api::ApiRequest request{"GET", "/v1/events/context"};
    auto calling = vorn::desktop::api::daemon_call(*api, *supervised, c, std::move(request));
    auto reply = co_await std::move(calling);
    *out = reply ? std::string("a reply") : reply.error();
  }(client, supervisor, taken, direct));
  ASSERT_EQ(called.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  // Without this check, two successful calls could not be told from the failure the test is about.
  ASSERT_NE(*direct, "a reply");
  EXPECT_EQ(fetch(PrincipalSignedOut{}, taken), *direct);
}

TEST(ResumePoint, resumes_only_in_the_stored_generation) {
  events::EventContext context{kG, events::ContextSignedOut{}};
  events::EventStreamState state;
  // A sequence number alone gives no resume point, as the first check shows; it counts only within
  // a generation.
  state.last_seq = 42;
  EXPECT_EQ(events::resume_point(state, context), std::nullopt) << "no generation accepted yet";
  state.stream_generation = kG;
  EXPECT_EQ(events::resume_point(state, context), (events::ResumePoint{kG, 42}));
  // The context still names kG, so the stored 42 belongs to another numbering and must not be
  // used.
  state.stream_generation = "1a2b3c4d-5e6f-4a7b-9c8d-0e1f2a3b4c5d";
  EXPECT_EQ(events::resume_point(state, context), std::nullopt) << "a new generation";
}

}  // namespace
}  // namespace run_test
