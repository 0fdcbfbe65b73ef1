// session_state, session_refresh and session_handover through the real dispatcher,
// each row naming the requests each side recorded and the events the application
// emitted, in order with the answers.

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "account_command_fixture.hpp"
#include "json/reader.hpp"

namespace {

using namespace vorn::desktop;

// The bodies are registered over an empty ShellServices, so each of the four commands has to
// answer through its unavailable path, exactly once, with its own name in the error.
TEST(SessionCommandsBeforeSetUp, answer_unavailable_without_the_application) {
  CommandBodies bodies;
  register_session_commands(bodies, std::make_shared<ShellServices>());
  boost::asio::io_context tasks;
  Dispatcher dispatcher(std::move(bodies), tasks.get_executor(), nullptr);
  for (const char* command : {"session_state", "session_refresh", "session_handover", "cloud_logout"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> answers;
    vorn::fw::Invocation invocation;
    invocation.command = command;
    invocation.args_json = "{}";
    invocation.reply = vorn::fw::Reply([&](vorn::fw::Reply::Kind kind, std::string json) {
      answers.push_back((kind == vorn::fw::Reply::Kind::error ? "error " : "ok ") + json);
    });
    ASSERT_TRUE(dispatcher.dispatch_command(invocation));
    // An io_context that has run out of work stays stopped, and run() would then return at once
    // without running the next command's handlers. Restarting before each run lets one context
    // serve all four commands.
    tasks.restart();
    tasks.run();
    ASSERT_EQ(answers.size(), 1U);
    EXPECT_EQ(answers[0], "error " + encode_answer(CommandResult(fail_unavailable(command))).json);
  }
}

class SessionCommands : public AccountCommandFixture {
 protected:
  // A member of an answer's snapshot as compact JSON.
  static std::string member_of(const CommandAnswer& answer, std::string_view object, std::string_view name) {
    // An empty `name` returns the object itself, and "?" stands for a text that does not parse or
    // a member that is missing. `found` points into `parsed`, so the text is made before that
    // value goes away.
    const auto parsed = vorn::json::parse_json_value(answer.json);
    const vorn::json::JsonValue* found = parsed ? parsed->find(object) : nullptr;
    if (found && !name.empty()) found = found->find(name);
    return found ? vorn::json::to_compact_text(*found) : "?";
  }
};

TEST_F(SessionCommands, session_state_answers_the_snapshot_text_and_asks_nobody) {
  start_daemon(licence());
  sign_out_session();
  // The count is taken after the daemon's start and the sign-out, because both may leave entries
  // of their own. Only requests made by the command itself can then change it.
  const std::size_t served_before = daemon_trail().size();
  const CommandAnswer answer = invoke("session_state");
  EXPECT_TRUE(answer.ok) << answer;
  EXPECT_EQ(answer.json, snapshot_text());
  EXPECT_NE(answer.json.find(R"("state":"signed_out")"), std::string::npos) << answer;
  EXPECT_TRUE(home.server.requests().empty());
  EXPECT_EQ(daemon_trail().size(), served_before);
  EXPECT_TRUE(events().empty());
}

TEST_F(SessionCommands, session_refresh_waits_for_a_running_round_then_runs_its_own) {
  const std::filesystem::path gate = temp.path() / "hold-licence";
  const std::filesystem::path released = temp.path() / "release-licence";
  // The vault is locked so that a round does no more than read the licence, which makes the number
  // of licence reads the number of rounds. The first route serves the held read while the gate
  // file exists, the second serves reads after it is gone.
  lock_vault();
  start_with({}, ::route("GET", kLicencePath, 200, licence(), gate, released) + "," +
                     route("GET", kLicencePath, 200, licence()));
  write_text(gate, "");
  auto running = std::async(std::launch::async, [this] { round(); });
  // Seeing the licence read proves that the first round is under way and holds the cycle lock.
  // Starting the refresh earlier could let it win the lock and turn the order around.
  ASSERT_TRUE(wait_until([&] { return daemon_count("GET", kLicencePath) == 1; }));
  // The gate goes only after the first read was recorded: that read stays held until the release
  // file appears, while the refresh's own read later falls to the plain route.
  std::filesystem::remove(gate);

  auto refreshed = start("session_refresh");
  // A wait of zero only asks whether the command has answered yet. It cannot have, because the
  // first round is still held by the missing release file.
  EXPECT_EQ(refreshed.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(daemon_count("GET", kLicencePath), 1U) << "no second read while the first round holds the lock";
  write_text(released, "");
  running.get();
  const CommandAnswer answer = refreshed.get();
  EXPECT_TRUE(answer.ok) << answer;
  // One read belongs to the round started by the test and one to the command. A count of 1 would
  // mean that the command had merely joined the running round.
  EXPECT_EQ(daemon_count("GET", kLicencePath), 2U) << "one more round";
  EXPECT_EQ(answer.json, snapshot_text());
  EXPECT_EQ(timeline_names().back(), "answer session_refresh");
}

TEST_F(SessionCommands, session_refresh_publishes_a_change_before_it_answers_and_only_a_change) {
  lock_vault();
  start_daemon(licence());
  // This round settles the published status first, so that the counts taken next leave out
  // whatever the start itself publishes.
  round();
  const std::size_t noted_before = timeline().size();
  const std::size_t events_before = events().size();

  // A round that sets a new last_error.
  ASSERT_TRUE(home.manager().set_workspace_reconciler(
      [](std::string) -> boost::asio::awaitable<vorn::Result<void, cloud::CloudError>> {
        co_return vorn::fail(cloud::CloudError{"workspace.changed", "the daemon workspace moved", 409, {}});
      }));
  cloud::SessionFile rebinding = minting();
  // The pending rebind is what makes the round call the reconciler. Its failure does not surface
  // under its own code: last_error becomes "workspace.reconciliation_required" instead of
  // "workspace.changed".
  rebinding.workspace_rebind_pending = true;
  home.install(rebinding);
  const CommandAnswer answer = invoke("session_refresh");
  EXPECT_TRUE(answer.ok) << "a failed round is no failure of the command";
  EXPECT_EQ(member_of(answer, "last_error", ""), "\"workspace.reconciliation_required\"");
  const auto noted = timeline();
  // Exactly two entries are added, the event and then the answer. A page that reads the answer has
  // therefore already been sent the same snapshot as an event.
  ASSERT_EQ(noted.size(), noted_before + 2);
  EXPECT_EQ(noted[noted_before].name, "session:changed");
  EXPECT_EQ(noted[noted_before].payload, answer.json) << "the published status is the answered one";
  EXPECT_EQ(noted[noted_before + 1].name, "answer session_refresh");

  // Run again with nothing changing: the change key holds a second event back.
  EXPECT_TRUE(invoke("session_refresh").ok);
  EXPECT_EQ(events().size(), events_before + 1) << "one event in all";
  EXPECT_EQ(timeline_names().back(), "answer session_refresh");
}

TEST_F(SessionCommands, session_handover_without_a_daemon_succeeds_with_nothing_handed_over) {
  start_daemon(licence());
  stop_daemon();
  store(status_of(daemon::DaemonState::stopped, base_url));
  // The status as published before (the ticker's first round publishes it).
  session::SessionManager::publish_status(app);
  const std::size_t events_before = events().size();
  const CommandAnswer answer = invoke("session_handover");
  EXPECT_TRUE(answer.ok) << answer;
  EXPECT_EQ(member_of(answer, "daemon", "session"), "\"none\"");
  EXPECT_EQ(answer.json, snapshot_text());
  EXPECT_EQ(events().size(), events_before);
  EXPECT_TRUE(home.server.requests().empty());
}

TEST_F(SessionCommands, an_abandoned_wait_for_the_cycle_lock_runs_no_round_and_leaves_the_lock_free) {
  start_daemon(licence());
  for (const char* command : {"session_refresh", "session_handover"}) {
    SCOPED_TRACE(command);
    // With the lock held by the test, the command can get no further than its wait, so the
    // cancellation is sure to land there and not inside a round.
    auto held = take_cycle_lock();
    CancellableCall call = start_cancellable(command);
    cancel_until_ended(call);
    EXPECT_EQ(call.answer.get(), std::nullopt) << "ended by its cancellation";
    held.reset();
    // Releasing the lock after the cancellation is the point of the test: a waiter still queued
    // would be given the lock now, and nobody would be left to release it.
    EXPECT_FALSE(cycle_lock_held()) << "the lock passed to no abandoned waiter";
    EXPECT_EQ(daemon_count("GET", kLicencePath), 0U) << "no round ran";
    EXPECT_TRUE(events().empty());
  }
}

// The counterpart of the abandoned wait: once the round has begun, a cancellation no longer stops
// it, because stopping between the mint and the write of session.bin would lose the new grant.
TEST_F(SessionCommands, an_abandoned_command_lets_its_started_round_end) {
  start_daemon(licence("signed_out"));
  home.server.script("POST", std::string(delivery_guard::kSessionsPath),
                     {vorn::test::ScriptedReply::Kind::Hold, 200, {},
                      R"({"access":")" + token() + R"(","refresh":")" + std::string(kMintedRefresh) + "\"}"});
  CancellableCall call = start_cancellable("session_refresh");
  ASSERT_TRUE(home.server.wait_for_requests(1));
  cancel(call);
  home.server.release();
  const auto answer = call.answer.get();
  ASSERT_TRUE(answer) << "the round, the publication and the snapshot ran to their end";
  EXPECT_TRUE(answer->ok) << *answer;
  EXPECT_EQ(stored_grant(), std::string(kMintedRefresh)) << "session.bin holds the minted daemon session";
  EXPECT_FALSE(cycle_lock_held());
  ASSERT_FALSE(timeline().empty());
  EXPECT_EQ(timeline().back().payload, answer->json) << "the publication ran";
  EXPECT_EQ(mints().size(), 1U);
}

}  // namespace
