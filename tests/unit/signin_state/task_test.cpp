// The sign-in task against the account-service stand-in, which checks every device
// proof, over real folders on the manual clock: the hand-over of a held session, a
// resumed or damaged signin.bin, each refusal of the admission, the cleanup after
// the flow's endings, the starts over after settled key-exchange conflicts, two
// tasks in a row, the hand-over mode, the free session locks while the user
// approves, and the one session publication at the end of every task.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cloud/wire_text.hpp"
#include "device/device_pin.hpp"
#include "flow_home.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "session/session_status.hpp"
#include "signin/signin_state.hpp"
#include "signin/task.hpp"

namespace vorn::desktop::signin {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace test;
using Code = native_transport::NativeErrorCode;

constexpr std::string_view kGrantPath = "/v1/auth/native/daemon-grant";
constexpr std::string_view kOpId = "8c9d0e1f-2a3b-4c4d-8e5f-6a7b8c9d0e1f";

// Gives an empty string when the body does not parse, the member is absent or its value is not
// text. A comparison with an expected id then fails as an ordinary mismatch, with no null pointer
// followed.
std::string text_member(const std::string& body, std::string_view name) {
  const auto value = json::parse_json_value(body);
  if (!value) return "";
  const json::JsonValue* found = value->find(name);
  return found != nullptr && found->is_text() ? *found->as_text() : "";
}

// What a status shows beside the attempt id: its kind and problem, no texts.
struct Shown {
  // Equality covers all three fields, and PrintTo gives gtest a readable form for failures, such
  // as the kind, a slash and then the problem or "none".
  SigninStatusKind kind = SigninStatusKind::Idle;
  std::optional<SigninProblem> problem;
  // One flag stands for the user code, the verification address and the expiry time together, so a
  // status that carries just one of them already counts as having texts.
  bool texts = false;
  friend bool operator==(const Shown&, const Shown&) = default;
  friend void PrintTo(const Shown& shown, std::ostream* out) {
    *out << status_text(shown.kind) << '/' << (shown.problem ? problem_text(*shown.problem) : "none")
         << (shown.texts ? " with texts" : "");
  }
};

// Leaves the texts flag false. Each comparison with this value therefore also checks that the
// status carries no user code, verification address or expiry.
Shown status_of(SigninStatusKind kind, std::optional<SigninProblem> problem = std::nullopt) { return {kind, problem}; }

Shown shown(const SigninStatus& status) {
  return {status.status, status.problem,
          status.user_code.has_value() || status.verification_uri.has_value() || status.expires_at.has_value()};
}

// Keeps the order heard, so a test can match a whole run of statuses with ElementsAre and notice
// an extra or missing one.
std::vector<Shown> shown(const std::vector<SigninStatus>& statuses) {
  std::vector<Shown> found;
  for (const SigninStatus& status : statuses) found.push_back(shown(status));
  return found;
}

// The flow's environment with a daemon that holds no session, takes the hand-over
// and answers that it serves the session's account; the stand-in grants the
// daemon's grant for any operation id. The attempt is begun as a starter begins it.
class SigninTask : public FlowHome {
 protected:
  // Scripts both replies that carry a grant before the attempt begins. Tests that need a refusal
  // script the same path again or change the environment, which must happen before they start the
  // task.
  SigninTask() {
    env->identity = native_transport::DaemonSessionIdentity{std::nullopt, std::nullopt, false};
    env->markers = native_transport::DaemonSessionMarkers{std::nullopt, sign_pub, true};
    env->native_reply = SecretBytes(R"({"state":"active","account_id":")" +
                                    std::string(fixture::kSessionAccountId) + "\"}");
    SecretBytes text;
    // The daemon's grant starts as a copy of the fixture session's own grant. Only its id,
    // audience and access token are replaced, so it stays tied to the same device id and signing
    // key.
    cloud::NativeGrant grant = fixture::native_session({device_id, sign_pub}).native->grant;
    grant.grant_id = SecretText(fixture::kSessionDaemonGrantId);
    grant.audience = cloud::NativeAudience::Daemon;
    grant.access = SecretText("daemon-access-token");
    grant.serialize(text);
    vorn::test::ScriptedReply granted;
    granted.body_of_request = [grant_json = std::string(text.view())](const std::string& body) {
      // The search text is 9 characters long and a UUID is 36, so substr(at + 9, 36) cuts out
      // exactly the id that the request named. A request without the member is answered with an
      // empty id.
      const std::size_t at = body.find(R"("op_id":")");
      return R"({"op_id":")" + (at == std::string::npos ? std::string() : body.substr(at + 9, 36)) +
             R"(","grant":)" + grant_json + "}";
    };
    server.script("POST", std::string(kGrantPath), std::move(granted));
    // A new attempt's redemption id is random: the redeem answers the one it names.
    SecretBytes shell;
    // This is the unchanged fixture grant. It goes into the redeem answer, while the altered copy
    // above answers the daemon-grant path.
    fixture::native_session({device_id, sign_pub}).native->grant.serialize(shell);
    vorn::test::ScriptedReply redeemed = reply(200, "");
    redeemed.body_of_request = [grant_json = std::string(shell.view())](const std::string& body) {
      // The redemption id is read from each request body because it differs per attempt; the
      // transaction id is fixed for the whole fixture.
      return R"({"protocol":"vorn-native-auth/v2","transaction_id":")" + std::string(kTransactionId) +
             R"(","redemption_id":")" + text_member(body, "redemption_id") + R"(","status":"active","grant":)" +
             grant_json + "}";
    };
    server.script("POST", std::string(kRedeemPath), std::move(redeemed));
    // Counts session publications over the whole test, so a test that runs several attempts sees
    // the sum and not a count per run.
    app.listen(std::string(session::kSessionChangedEvent), [this](std::string_view) { ++published; });
    // The number returned here goes into SigninTaskArgs and ties a task to its attempt. A test
    // that runs a further attempt has to call begin_attempt again and pass the new number.
    attempt = signin->begin_attempt();
  }

  // The task as a starter starts it, the manual clock moved to each wait's end.
  void run_task(SigninTaskArgs args) { finish(start(run_signin_task(app, args))); }
  // The short form for a full sign-in: the last argument, which selects the hand-over mode, stays
  // false. The first flag decides whether a stored signin.bin may be resumed.
  void run_task(bool fresh) { run_task(SigninTaskArgs{attempt, fresh, false}); }
  // Waits one real millisecond at a time and moves the manual clock to the next wait whenever the
  // task has not ended. The final get() rethrows an exception that ended the task, so the test
  // does not pass over it.
  void finish(std::future<void> done) {
    while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) clock->advance_to_next();
    done.get();
  }

  // The fixture session in memory and in session.bin, with a pending record unless
  // `pending` is false.
  void hold_session(bool pending) {
    // The file is saved before it is moved into memory, because the move leaves nothing to save.
    // The ASSERT returns from this helper alone; a test that depends on the session has to check
    // for it separately.
    cloud::SessionFile file = fixture::native_session({device_id, sign_pub});
    if (pending) file.handover = cloud::Handover{SecretText(kOpId), std::nullopt};
    ASSERT_TRUE(manager->persist_session(folder, file));
    manager->lock_state()->session = std::move(file);
  }

  // Lists the request paths in the order received, so one matcher can check both which calls were
  // made and that no others were.
  [[nodiscard]] std::vector<std::string> targets() const {
    std::vector<std::string> found;
    for (const auto& request : server.requests()) found.push_back(request.target);
    return found;
  }
  [[nodiscard]] bool signin_file_exists() const { return std::filesystem::exists(folder / kSigninFileName); }
  [[nodiscard]] std::vector<std::string> task_lines() const { return lines_with("vorn_desktop_lib::signin:"); }

  // Atomic because the listener may count on another thread while a test reads the value, as the
  // spawned-task test does in its polling loop.
  std::atomic<int> published{0};
};

// The task finds the held session first and makes one request, for the daemon's grant. Neither the
// preparation nor a sign-in transaction takes part.
TEST_F(SigninTask, a_held_session_with_a_pending_record_is_only_handed_over) {
  hold_session(true);
  ASSERT_TRUE(manager->pending_handover().has_value());
  run_task(false);

  // An ASSERT, since the next check reads requests()[0] and needs that element to exist. On
  // failure the log lines show what the task did instead.
  ASSERT_THAT(targets(), ElementsAre(std::string(kGrantPath))) << ::testing::PrintToString(log.lines());
  // The request repeats the operation id stored in the pending record. A newly made id would mean
  // the interrupted hand-over had been started again as a different operation.
  EXPECT_EQ(text_member(server.requests()[0].body, "op_id"), kOpId);
  EXPECT_THAT(shown(heard()), ElementsAre(status_of(SigninStatusKind::Finishing), status_of(SigninStatusKind::SignedIn)));
  EXPECT_EQ(env->prepares(), 0u);
  EXPECT_FALSE(signin->is_running());
  const auto session = stored_session();
  ASSERT_TRUE(session.has_value());
  // The record must be gone from session.bin too, not just from memory, or the next start would
  // find a hand-over still pending.
  EXPECT_FALSE(session->handover.has_value());
  EXPECT_EQ(published.load(), 1);
}

TEST_F(SigninTask, a_valid_signin_file_resumes_its_transaction_without_the_admission) {
  SigninFile file = waiting_file();
  // The write gives a value that tests false on success, which is why ASSERT_FALSE is the check
  // that the file is in place.
  ASSERT_FALSE(write_signin_file(store(), file));
  script_polls({"pending", "approved"});
  run_task(false);

  // No daemon read, no preparation and no create request: the resumed run goes directly to polling
  // the transaction named in the file.
  EXPECT_EQ(env->daemon_session_reads(), 0u);
  EXPECT_EQ(env->prepares(), 0u);
  EXPECT_EQ(requests_to(kCreatePath).size(), 0u);
  const auto polls = requests_to(kPollPath);
  // The scripted answers are "pending" and then "approved", so exactly two polls are due. A third
  // would mean that the flow polled on after the approval.
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(text_member(polls[0].body, "transaction_id"), kTransactionId);
  EXPECT_EQ(requests_to(kRedeemPath).size(), 1u);
  EXPECT_EQ(requests_to(kGrantPath).size(), 1u);
  EXPECT_EQ(shown(heard().back()), status_of(SigninStatusKind::SignedIn));
  // A finished sign-in removes its file. A leftover one would let a later start resume a
  // transaction that has already been redeemed.
  EXPECT_FALSE(signin_file_exists());
  EXPECT_TRUE(manager->has_session());
  EXPECT_EQ(published.load(), 1);
}

TEST_F(SigninTask, a_signin_file_that_is_no_store_file_is_removed_and_a_new_attempt_admitted) {
  std::filesystem::create_directories(folder);
  {
    // The inner block closes the stream, so the bytes are on disk before the task opens the file.
    std::ofstream damaged(folder / kSigninFileName);
    damaged << "not a store file";
  }
  // A refused preparation ends the new attempt early, yet still shows that it was reached after
  // the damaged file was dropped.
  env->prepared = fail(PrepareError::Offline);
  run_task(false);

  // The exact pair fixes the order: first the file is reported unreadable, then the preparation of
  // the replacement attempt fails.
  EXPECT_THAT(task_lines(), ElementsAre("WARN  vorn_desktop_lib::signin: step=signin_file result=unreadable",
                                        "WARN  vorn_desktop_lib::signin: step=prepare result=Offline"));
  EXPECT_EQ(env->prepares(), 1u);
  EXPECT_FALSE(signin_file_exists());
  EXPECT_EQ(shown(heard().back()), status_of(SigninStatusKind::Failed, SigninProblem::Offline));
  EXPECT_EQ(published.load(), 1);
}

// The three rounds share one fixture, so the zero counts for daemon reads and requests hold over
// all rounds together. They show that preparation comes before either.
TEST_F(SigninTask, a_refused_preparation_ends_the_attempt_before_any_file_or_request) {
  const struct {
    PrepareError error;
    std::string_view name;
    SigninProblem problem;
  } cases[] = {{PrepareError::Offline, "Offline", SigninProblem::Offline},
               {PrepareError::Unusable, "Unusable", SigninProblem::Unavailable},
               {PrepareError::Service, "Service", SigninProblem::ServiceUnavailable}};
  int runs = 0;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    {
      // The environment's mutex guards fields that a task may read from another thread, so the
      // result is changed under it.
      const std::scoped_lock lock(env->mutex);
      env->prepared = fail(test.error);
    }
    // The constructor's attempt is replaced even in the first round; every round runs under a
    // number of its own.
    attempt = signin->begin_attempt();
    run_task(true);
    EXPECT_EQ(task_lines().back(), "WARN  vorn_desktop_lib::signin: step=prepare result=" + std::string(test.name));
    EXPECT_EQ(shown(heard().back()), status_of(SigninStatusKind::Failed, test.problem));
    EXPECT_EQ(env->daemon_session_reads(), 0u);
    EXPECT_FALSE(signin_file_exists());
    EXPECT_THAT(server.requests(), IsEmpty());
    EXPECT_FALSE(signin->is_running());
    // The status is the same after every failure: only the first one publishes.
    EXPECT_EQ(published.load(), 1) << ++runs;
  }
}

// Each refusal on a home of its own: identity.bin naming another id, a daemon that
// is not the admitted one, a session loaded without a pending record.
class AdmissionRefusal : public SigninTask, public ::testing::WithParamInterface<int> {};

// Each parameter breaks a different step of the admission, and the matching log line tells which
// one refused. To the user all three look the same: failed, with the problem Unavailable.
TEST_P(AdmissionRefusal, ends_the_attempt_unavailable_with_its_line_and_no_signin_file) {
  std::string expected = "WARN  vorn_desktop_lib::signin: step=";
  switch (GetParam()) {
    // The stored pin is read back and only its device id is changed, so the file remains well
    // formed and the refusal comes from the mismatch, not from a damaged file.
    case 0: {
      auto pin = device::read_app_device_pin(folder);
      ASSERT_TRUE(pin.pin.has_value());
      pin.pin->device_id = "LKE6AHNCJW2NSN4WHRUYIJAOLI";
      ASSERT_TRUE(device::write_app_device_pin(store(), *pin.pin));
      expected += "parts result=device.key_conflict";
      break;
    }
    case 1:
      env->admitted = fail(Code::Unavailable);
      expected += "admit result=auth.native.unavailable";
      break;
    // Value 2 lands here, and so would any value added to the suite without a case of its own. The
    // session is put in memory only, without its native part or a hand-over record, and the fence
    // answers busy.
    default: {
      cloud::SessionFile password = fixture::native_session({device_id, sign_pub});
      password.v = 1;
      password.native.reset();
      manager->lock_state()->session = std::move(password);
      expected += "fence result=auth.native.busy";
    }
  }
  run_task(false);

  EXPECT_EQ(task_lines().back(), expected);
  // One preparation and one daemon read in every case: all three refusals happen after those two
  // steps.
  EXPECT_EQ(env->prepares(), 1u);
  EXPECT_EQ(env->daemon_session_reads(), 1u);
  EXPECT_EQ(shown(heard().back()), status_of(SigninStatusKind::Failed, SigninProblem::Unavailable));
  EXPECT_FALSE(signin_file_exists());
  EXPECT_THAT(server.requests(), IsEmpty());
  // A refusal has to give back both the cycle lock and the operations lock. If either stayed held,
  // later session work would be blocked after a failed sign-in.
  EXPECT_FALSE(manager->cycle_lock().held());
  EXPECT_FALSE(manager->operations().held());
  EXPECT_EQ(published.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Checks, AdmissionRefusal, ::testing::Values(0, 1, 2));

TEST_F(SigninTask, a_failed_write_of_the_new_signin_file_ends_the_attempt_unavailable) {
  ops->fail_signin_write = 1;
  run_task(true);

  EXPECT_EQ(task_lines().back(), "WARN  vorn_desktop_lib::signin: step=signin_file result=write_failed");
  EXPECT_EQ(shown(heard().back()), status_of(SigninStatusKind::Failed, SigninProblem::Unavailable));
  EXPECT_FALSE(signin_file_exists());
  // The file is written before the first request. When the write fails, no transaction has been
  // created on the service, so there is nothing to cancel.
  EXPECT_THAT(server.requests(), IsEmpty());
  EXPECT_EQ(published.load(), 1);
}

TEST_F(SigninTask, a_new_attempt_writes_a_fresh_signin_file_for_the_fence_s_install) {
  script_polls({"approved"});
  run_task(true);

  const auto written = ops->written();
  ASSERT_FALSE(written.empty());
  // The first file written shows the attempt before the flow moved it on; later writes carry later
  // steps.
  const SigninFile& made = written.front();
  EXPECT_EQ(made.v, 1);
  EXPECT_TRUE(cloud::is_uuid_v4(made.request_id.view()));
  EXPECT_TRUE(cloud::is_uuid_v4(made.redemption_id.view()));
  // The two ids serve separate requests, so one generated value must not be used for both.
  EXPECT_NE(made.request_id, made.redemption_id);
  EXPECT_EQ(made.install_id.view(), fixture::kSessionInstallId);
  EXPECT_EQ(made.step, SigninStep::create);
  // The deadline lies 900,000 ms, or 15 minutes, after the start. An attempt started at 1,000 ms
  // would have the deadline 901,000 ms.
  EXPECT_EQ(made.deadline_ms, made.started_ms + 900'000);
  EXPECT_FALSE(made.transaction.has_value());
  ASSERT_EQ(requests_to(kCreatePath).size(), 1u);
  // The create request carries the id that was already on disk, so a resumed attempt can name the
  // same request again.
  EXPECT_EQ(text_member(requests_to(kCreatePath)[0].body, "request_id"), made.request_id.view());
  EXPECT_EQ(shown(heard().back()), status_of(SigninStatusKind::SignedIn));
  EXPECT_EQ(published.load(), 1);
}

// A denied or expired transaction is settled and gets no cancel. One that was approved but could
// not be redeemed is still open, so the cleanup cancels it.
TEST_F(SigninTask, the_flow_s_endings_cancel_only_a_transaction_that_may_still_be_approved) {
  const struct {
    std::vector<std::string> polls;
    bool rate_limited;
    SigninProblem problem;
    std::size_t cancels;
  } cases[] = {{{"denied"}, false, SigninProblem::Cancelled, 0},
               {{"expired"}, false, SigninProblem::TimedOut, 0},
               {{"approved"}, true, SigninProblem::RateLimited, 1}};
  // The server keeps its requests across the rounds. The counts from the end of the previous round
  // are subtracted to get what this round alone sent.
  std::size_t cancels_before = 0;
  std::size_t redeems_before = 0;
  for (const auto& test : cases) {
    SCOPED_TRACE(problem_text(test.problem));
    // Takes the place of the constructor's granting reply. The case stands last, so no later round
    // depends on a working redeem.
    if (test.rate_limited) server.script("POST", std::string(kRedeemPath), refusal(429, "auth.native.rate_limited"));
    vorn::test::ScriptedReply cancelled;
    cancelled.body = R"({"transaction_id":")" + std::string(kTransactionId) + R"("})";
    server.script("POST", std::string(kCancelPath), cancelled);
    script_polls(test.polls);
    attempt = signin->begin_attempt();
    run_task(true);

    EXPECT_EQ(shown(heard().back()), status_of(SigninStatusKind::Failed, test.problem));
    EXPECT_FALSE(signin_file_exists());
    const auto cancels = requests_to(kCancelPath);
    // An ASSERT, because the rate-limited branch below calls cancels.back(), which needs at least
    // one cancel.
    ASSERT_EQ(cancels.size() - cancels_before, test.cancels);
    if (test.rate_limited) {
      // The rate-limited redeem is sent three times in all before the flow gives up.
      EXPECT_EQ(requests_to(kRedeemPath).size() - redeems_before, 3u);
      EXPECT_EQ(text_member(cancels.back().body, "transaction_id"), kTransactionId);
      // The cancel is the last request of the round, so the cleanup starts only after the redeem
      // attempts have ended.
      EXPECT_EQ(targets().back(), kCancelPath);
    }
    cancels_before = cancels.size();
    redeems_before = requests_to(kRedeemPath).size();
  }
}

// The create request meets a conflict every time. The first start and six more make seven creates;
// the seventh conflict ends the attempt with DeviceKxConflict.
TEST_F(SigninTask, settled_key_exchange_conflicts_start_over_six_times_with_fresh_files) {
  server.script("POST", std::string(kCreatePath), refusal(409, "device.kx_conflict"));
  std::atomic<int> settled{0};
  // The resolver is set outside the fixture and captures a local by reference. It has to be taken
  // out again before this test returns.
  set_kx_resolver_for_tests([&settled](session::SessionManager&, std::optional<std::string_view>) {
    ++settled;
    return KxSettlement::walk;
  });
  run_task(true);
  // Reset before the first ASSERT, since a failing one returns early and would leave the resolver
  // pointing at a dead local.
  set_kx_resolver_for_tests(nullptr);

  const auto creates = requests_to(kCreatePath);
  ASSERT_EQ(creates.size(), 7u);
  std::set<std::string> request_ids;
  for (const auto& create : creates) request_ids.insert(text_member(create.body, "request_id"));
  // The set drops duplicates, so seven entries prove that no start reused an earlier request id.
  EXPECT_EQ(request_ids.size(), 7u);
  // Six and not seven: the last conflict is reported without asking the resolver again.
  EXPECT_EQ(settled.load(), 6);
  // Each start over goes through the preparation again; it does not reuse the result of the
  // earlier one.
  EXPECT_EQ(env->prepares(), 7u);
  EXPECT_EQ(shown(heard().back()), status_of(SigninStatusKind::Failed, SigninProblem::DeviceKxConflict));
  EXPECT_FALSE(signin_file_exists());
  EXPECT_EQ(published.load(), 1);
}

TEST_F(SigninTask, a_second_start_supersedes_the_first_and_runs_after_it) {
  ASSERT_FALSE(write_signin_file(store(), waiting_file()));
  script_polls({"pending"});
  std::atomic<bool> first_done{false};
  // The lambda captures nothing and takes its data as parameters. The closure is a temporary that
  // dies after this statement, while by-value parameters are kept in the coroutine's frame; the
  // referenced flag is a local that outlives the task.
  auto first = start([](Signin& s, session::SessionManager& m, SigninTaskArgs args,
                        std::atomic<bool>& done) -> boost::asio::awaitable<void> {
    co_await run_signin_attempt(s, m, args);
    done = true;
  }(*signin, *manager, SigninTaskArgs{attempt, false, false}, first_done));
  // The first attempt has had its "pending" answer and is now in the 2-second wait before the next
  // poll. The second start therefore meets a task that is really under way.
  ASSERT_EQ(clock->pending_sleep(), std::chrono::milliseconds(2000));
  const std::size_t heard_before = heard().size();

  std::atomic<bool> first_done_at_prepare{false};
  {
    const std::scoped_lock lock(env->mutex);
    // Records, at the moment the second attempt prepares, whether the first had already ended.
    // Checking the flag after both finished would prove nothing about their order.
    env->on_prepare = [&] { first_done_at_prepare = first_done.load(); };
    env->prepared = fail(PrepareError::Service);
  }
  const std::uint64_t second = signin->begin_attempt();
  // Fresh is true, so this attempt goes to the preparation although the first one's signin.bin is
  // still in the folder.
  auto next = start(run_signin_task(app, SigninTaskArgs{second, true, false}));
  finish(std::move(first));
  finish(std::move(next));

  EXPECT_EQ(env->prepares(), 1u);
  EXPECT_TRUE(first_done_at_prepare.load());
  // What was heard since the second start is the second's reset to finishing, then
  // its failure: the first stored nothing once replaced.
  const auto statuses = heard();
  EXPECT_THAT(shown(std::vector<SigninStatus>(statuses.begin() + static_cast<std::ptrdiff_t>(heard_before),
                                              statuses.end())),
              ElementsAre(status_of(SigninStatusKind::Failed, SigninProblem::ServiceUnavailable)));
  // One poll in total: the replaced attempt woke from its wait and ended without asking the
  // service again.
  EXPECT_EQ(requests_to(kPollPath).size(), 1u);
  // A superseded attempt leaves its file to the newer one.
  EXPECT_TRUE(signin_file_exists());
  EXPECT_EQ(published.load(), 1);
}

// The last argument selects the hand-over mode. With nothing to hand over, the task writes one log
// line and ends the attempt, but neither the status nor its listeners see a change.
TEST_F(SigninTask, the_hand_over_mode_without_a_session_logs_signed_out_and_keeps_the_status) {
  const SigninStatus before = signin->status();
  const std::size_t heard_before = heard().size();
  run_task(SigninTaskArgs{attempt, false, true});

  EXPECT_THAT(task_lines(), ElementsAre("WARN  vorn_desktop_lib::signin: step=background_handover result=SignedOut"));
  EXPECT_EQ(signin->status(), before);
  EXPECT_EQ(heard().size(), heard_before);
  EXPECT_FALSE(signin->is_running());
  EXPECT_THAT(server.requests(), IsEmpty());
  EXPECT_EQ(published.load(), 1);
}

// The same single grant request as in the ordinary mode, but without the Finishing and SignedIn
// statuses that mode would store.
TEST_F(SigninTask, the_hand_over_mode_hands_a_held_session_over_and_stores_no_status) {
  hold_session(true);
  const std::size_t heard_before = heard().size();
  run_task(SigninTaskArgs{attempt, false, true});

  EXPECT_THAT(targets(), ElementsAre(std::string(kGrantPath)));
  EXPECT_EQ(heard().size(), heard_before);
  EXPECT_FALSE(signin->is_running());
  EXPECT_THAT(task_lines(), IsEmpty());
  EXPECT_EQ(published.load(), 1);
}

TEST_F(SigninTask, both_session_locks_can_be_taken_while_the_user_approves) {
  script_polls({"pending", "approved"});
  auto done = start(run_signin_task(app, SigninTaskArgs{attempt, true, false}));
  // Makes sure the task is parked in the wait between polls before the locks are tried; otherwise
  // the check could run at some other step.
  ASSERT_EQ(clock->pending_sleep(), std::chrono::milliseconds(2000));
  // Fails if the task keeps either lock across the wait, which would hold up other session work
  // for as long as the user takes to approve.
  EXPECT_TRUE(take_both_locks());
  finish(std::move(done));
  EXPECT_EQ(shown(heard().back()), status_of(SigninStatusKind::SignedIn));
}

TEST_F(SigninTask, spawned_tasks_end_with_one_session_publication) {
  env->prepared = fail(PrepareError::Offline);
  // Spawning gives back no future, so finish() cannot be used. The refused preparation ends the
  // task without a wait that the manual clock would have to pass.
  spawn_signin_task(app, SigninTaskArgs{attempt, true, false});
  // The loop runs on real time, with 30 seconds as the limit so that a task that never publishes
  // fails the test and does not hang it.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (published.load() == 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(published.load(), 1);
  EXPECT_EQ(shown(heard().back()), status_of(SigninStatusKind::Failed, SigninProblem::Offline));
}

}  // namespace
}  // namespace vorn::desktop::signin
