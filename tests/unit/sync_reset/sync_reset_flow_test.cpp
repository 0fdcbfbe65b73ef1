// prepare_sync_reset and send_reset_init_request over a native session of the
// fixture account U in workspace W: the account-service stand-in answers GET
// "/v1/me" and the reset status and records every request; the daemon test
// program as the tracked child answers the setup path as scripted; the sign-in
// environment's session step records the vault as delivered for the epoch.

#include <memory>
#include <string>
#include <string_view>

#include "account_command_fixture.hpp"
#include "cloud/account_service.hpp"
#include "manual_clock.hpp"
#include "native_sync/sync_reset.hpp"
#include "session/sync_vault.hpp"
#include "session_fixture.hpp"
#include "signin/signin_state.hpp"
#include "signin_test_environment.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorn::desktop;
using namespace vorn::desktop::native_sync;
namespace fixture = vorn::desktop::test;

// The intent, the receipt and the `reset_id` query all carry this one id, so a reply naming any
// other id must be refused.
constexpr std::string_view kR = "5a4b3c2d-1e0f-4a9b-b8c7-d6e5f4a3b2c1";
constexpr std::string_view kOtherWorkspace = "0f8e3c2a-1b4d-4e6f-8a9b-0c1d2e3f4a5b";

std::string q(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The full target with its query, as the server records it. `reset_path` below is the same path
// without the query, which is the form that scripts are registered under.
std::string reset_target(std::string_view workspace = fixture::kSessionWorkspaceId) {
  return "/v1/workspaces/" + std::string(workspace) + "/sync/reset?reset_id=" + std::string(kR);
}

// A complete reset status that the preparation accepts. Generation 0 has become 1 and
// `next_key_version` is 5, so the tests below expect a context with version 5 and, from the
// daemon, the text "ready 5". The ids appear twice, once outside and once inside `receipt`.
std::string receipt_body() {
  const std::string w = q(fixture::kSessionWorkspaceId);
  return R"({"reset_id":)" + q(kR) + R"(,"workspace_id":)" + w +
         R"(,"expected_generation":0,"current_generation":1,"status":"committed","expires_at":"2026-12-19T16:00:00.000Z","waiting_leases":0,"waiting_promotions":0,"restore_override_view":null,"restore_warning":null,"receipt":{"reset_id":)" +
         q(kR) + R"(,"workspace_id":)" + w +
         R"(,"previous_generation":0,"sync_generation":1,"committed_at":"2026-12-19T15:00:00.000Z","next_key_version":5,"next_recovery_generation":2,"key_state":"uninitialized","cleanup":"queued","restore_override":null}})";
}

std::string reset_path() { return "/v1/workspaces/" + std::string(fixture::kSessionWorkspaceId) + "/sync/reset"; }

class SyncResetFlow : public AccountCommandFixture {
 protected:
  // The session is built from the same device id and key as `home`, and the account-service origin
  // is pointed at the scripted server. That origin is set process-wide rather than on an object,
  // so the destructor has to clear it or it would carry over into later tests.
  SyncResetFlow() {
    app.manage<signin::Signin>(signin);
    home.manager().lock_state()->session = fixture::native_session({home.device().device_id, home.device().sign_pub});
    cloud::set_builtin_account_service_for_tests(home.server.origin());
  }
  ~SyncResetFlow() override { cloud::set_builtin_account_service_for_tests(std::nullopt); }

  // Starts the daemon with the given routes, then takes the epoch of the live connection. The
  // epoch must be known before a session step runs, because the step writes it into the hand-over
  // as its generation.
  void start_daemon(const std::string& routes = "") {
    start_with({}, routes);
    epoch = connection().epoch;
    step_delivers(true);
  }
  // The session step also marking the session's principal pending when `pending`.
  void step_delivers(bool delivers, bool pending = false) {
    // Clears the mark of an earlier delivery, so the next preparation depends on what the step
    // does from now on. The state lock is a temporary that ends with this statement, so it is not
    // held while the environment's mutex is taken.
    home.manager().lock_state()->handover->sync_ready = false;
    const std::scoped_lock lock(env->mutex);
    env->on_session_task_step = nullptr;
    if (!delivers) return;
    // The hook captures `this` and reads `epoch` when it runs, not when it is installed. `pending`
    // is copied, so each call of `step_delivers` fixes its own value.
    env->on_session_task_step = [this, pending](session::SessionManager& manager) {
      // Without a loadable vault the step leaves the hand-over unmarked, just as if no hook were
      // installed.
      if (!session::sync_vault_load(*manager.sync_vault())) return;
      auto state = manager.lock_state();
      state->handover->session = session::HandoverSession::handed_over;
      state->handover->sync_ready = true;
      state->handover->generation = epoch;
      if (pending) state->session->principal_pending = true;
    };
  }

  // `workspaces` is spliced in as raw JSON array elements, so a caller joins several `ws` objects
  // with a comma itself. The device id is the one the session was built with.
  std::string me(std::string_view workspaces, std::string_view user = fixture::kSessionAccountId) const {
    return R"({"user":{"id":)" + q(user) +
           R"(,"email":"u@example.com","email_verified":true,"totp_enabled":false,"created_at":"c"},"workspaces":[)" +
           std::string(workspaces) + R"(],"device":{"device_id":)" + q(home.device().device_id) +
           R"(,"platform":"linux","app_version":"0.3.21","first_seen":"f","last_seen":"l"}})";
  }
  static std::string ws(std::string_view role) {
    return R"({"id":)" + q(fixture::kSessionWorkspaceId) + R"(,"name":"W","role":)" + q(role) + "}";
  }
  // Scripts both account replies for the next preparation. With the defaults only the `/v1/me`
  // body varies, and the reset status is the committed receipt.
  void script_account(const std::string& me_body, unsigned reset_status = 200, std::string reset_body = receipt_body()) {
    home.server.script("GET", "/v1/me", {vorn::test::ScriptedReply::Kind::Answer, 200, {}, me_body});
    // The stand-in matches scripts by the path without its query.
    home.server.script("GET", reset_path(), {vorn::test::ScriptedReply::Kind::Answer, reset_status, {}, std::move(reset_body)});
  }

  // The account-service requests for `target` after the first `from`.
  [[nodiscard]] std::size_t requested_since(std::size_t from, const std::string& target) const {
    const auto requests = home.server.requests();
    std::size_t n = 0;
    // The whole target is compared, query included, so a request for the same path with another
    // reset id would not be counted.
    for (std::size_t i = from; i < requests.size(); ++i) n += requests[i].target == target ? 1 : 0;
    return n;
  }

  // Goes through the real reader instead of filling the struct, so the tests start from an intent
  // that has passed its checks. Its `sync_generation` of 1 agrees with the generation in
  // `receipt_body`.
  static ResetInitIntent intent(std::string_view workspace = fixture::kSessionWorkspaceId) {
    auto read = read_reset_intent(R"({"expected_workspace_id":)" + q(workspace) + R"(,"reset_id":)" + q(kR) +
                                  R"(,"sync_generation":1})");
    EXPECT_TRUE(read);
    return std::move(*read);
  }
  using Prepared = vorn::Result<ResetSetupContext, std::string>;
  // The outcome held by a pointer: the runner needs a default-constructible value.
  static boost::asio::awaitable<std::shared_ptr<Prepared>> prepared(vorn::fw::AppHandle app,
                                                                    std::shared_ptr<session::SessionManager> manager,
                                                                    ResetInitIntent i) {
    auto preparing = prepare_sync_reset(std::move(app), std::move(manager), std::move(i));
    co_return std::make_shared<Prepared>(co_await std::move(preparing));
  }
  // Runs the coroutine to its end and moves the outcome out of the shared pointer, so a test sees
  // a plain result.
  Prepared prepare(ResetInitIntent i = intent()) {
    return std::move(*run(prepared(app, home.shared(), std::move(i))));
  }

  // Leaves exactly one row file in place, whichever was selected before. The 16 indexes cover the
  // nine rows used below, and removing a file that does not exist is not an error. Only the file's
  // existence counts, so it is written empty.
  void select_row(std::size_t i) {
    for (std::size_t j = 0; j < 16; ++j) fs::remove(row_file(j));
    write_text(row_file(i), "");
  }
  [[nodiscard]] fs::path row_file(std::size_t i) const { return temp.path() / ("row-" + std::to_string(i)); }
  // The request's outcome as a text: "ready N" for the key, else the message.
  static boost::asio::awaitable<std::string> answer(const ResetSetupContext& context, const vorn::SecretText& code) {
    // Both parameters are references, so the caller must keep the context and the code alive until
    // the coroutine finishes. The tests do so by running it to completion within one expression.
    auto sending = send_reset_init_request(context, code);
    auto key = co_await std::move(sending);
    if (!key) co_return key.error();
    // A missing version is shown as 0, so it cannot be mistaken for the expected "ready 5".
    co_return (key->state == SyncKeyStatus::ready ? "ready " : "other ") + std::to_string(key->active_key_version.value_or(0));
  }

  // Declared ahead of `signin`, whose initialiser uses it, since members are initialised in the
  // order of declaration. The tests change the hooks on this object while `signin` shares it.
  std::shared_ptr<vorn::test::SigninTestEnvironment> env =
      std::make_shared<vorn::test::SigninTestEnvironment>(std::make_shared<ManualClock>());
  std::shared_ptr<signin::Signin> signin = std::make_shared<signin::Signin>(env);
  std::uint64_t epoch = 0;
};

TEST_F(SyncResetFlow, the_owner_with_the_committed_receipt_gets_a_context) {
  start_daemon();
  // The same workspace is listed twice, first as manager and then as owner, so a search that
  // stopped at the first matching id would refuse the owner.
  script_account(me(ws("manager") + "," + ws("owner")));
  const auto context = prepare();
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->next_key_version, 5U);
  EXPECT_EQ(context->authority.generation, epoch);
  const auto requests = home.server.requests();
  std::vector<std::string> seen;
  for (const auto& request : requests) {
    seen.push_back(request.method + " " + request.target);
    bool bearer = false;
    for (const auto& [name, value] : request.headers) {
      // "Bearer " is 7 characters long, so a size above 7 means that a token really follows the
      // scheme.
      bearer = bearer || (name == "authorization" && value.starts_with("Bearer ") && value.size() > 7);
    }
    EXPECT_TRUE(bearer) << request.target;
  }
  // Comparing the whole list fixes the order as well as the number: membership is read first, then
  // the reset status, and nothing else is asked.
  EXPECT_EQ(seen, (std::vector<std::string>{"GET /v1/me", "GET " + reset_target()}));
}

TEST_F(SyncResetFlow, refusals_before_the_daemon_is_asked) {
  start_daemon();
  struct Row {
    const char* name;
    std::string me_body;
    std::string_view message;
    bool reset_requested;
    // The defaults describe a good reset reply, so the first two rows can be refused only because
    // of the membership reply.
    unsigned reset_status = 200;
    std::string reset_body = receipt_body();
  };
  // Trailing spaces are legal after a JSON value, so the row of 70000 bytes differs from the
  // accepted reply in size alone. In the last row `find` hits the first "committed", which is the
  // value of `status` and not the key `committed_at`, and the replacement also has 9 characters.
  const std::vector<Row> rows = {
      {"only a manager", me(ws("manager")), kNotOwner, false},
      {"another user", me(ws("owner"), "6c5d6e7f-8091-4cad-9e2f-3a4b5c6d7e8f"), kNotOwner, false},
      {"reset 404", me(ws("owner")), kReceiptUnavailable, true, 404},
      {"reset of 70000 bytes", me(ws("owner")), kReceiptUnavailable, true, 200, receipt_body() + std::string(70000, ' ')},
      {"reset failing the table", me(ws("owner")), kReceiptUnavailable, true, 200,
       std::string(receipt_body()).replace(receipt_body().find("committed"), 9, "pending__")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The server keeps its record across rows, so each row counts only the requests after this
    // mark.
    const std::size_t from = home.server.requests().size();
    script_account(row.me_body, row.reset_status, row.reset_body);
    const auto context = prepare();
    ASSERT_FALSE(context);
    EXPECT_EQ(context.error(), row.message);
    EXPECT_EQ(requested_since(from, reset_target()), row.reset_requested ? 1U : 0U);
  }

  std::size_t from = home.server.requests().size();
  script_account(me(ws("owner")));
  // The configured origin now differs from the scripted server, while the scripted replies are
  // good. The refusal therefore comes from the origin, and it must be put back before the next
  // cases.
  cloud::set_builtin_account_service_for_tests("https://account.vorn.example");
  const auto elsewhere = prepare();
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error(), kReceiptUnavailable);
  EXPECT_EQ(requested_since(from, reset_target()), 0U);
  cloud::set_builtin_account_service_for_tests(home.server.origin());

  from = home.server.requests().size();
  const auto other = prepare(intent(kOtherWorkspace));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), kWorkspaceChanged);
  // The total is unchanged, so the other workspace is refused before even `/v1/me` is requested.
  EXPECT_EQ(home.server.requests().size(), from);

  // The principal turns pending during the session step, that is, in the middle of the
  // preparation. The flag lives in the session and would outlast this case, so it is cleared below
  // before the next one.
  step_delivers(true, true);
  const auto pending = prepare();
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error(), kAuthorityChanged);
  home.manager().lock_state()->session->principal_pending = false;

  // With no hook the delivery mark stays cleared, so the preparation ends with the hand-over
  // error.
  step_delivers(false);
  const auto undelivered = prepare();
  ASSERT_FALSE(undelivered);
  EXPECT_EQ(undelivered.error(), "the daemon did not accept the protected sync vault");
}

// `version` and `missing` are inserted unquoted: "5" becomes the number 5 and "1" becomes the list
// [1], while an empty `missing` gives an empty list.
std::string key_state(std::string_view state, std::string_view version, std::string_view missing = "") {
  return R"({"workspace_id":)" + q(fixture::kSessionWorkspaceId) + R"(,"state":)" + q(state) +
         R"(,"active_key_version":)" + std::string(version) + R"(,"missing_versions":[)" + std::string(missing) +
         R"(],"unconfirmed_versions":[]})";
}

TEST_F(SyncResetFlow, the_daemons_answer_is_bound_to_the_intent_and_the_receipt) {
  constexpr std::string_view kSetup = "/v1/sync/keys/setup";
  const std::string ready = key_state("ready", "5");
  struct Row {
    const char* name;
    unsigned status;
    std::string body;
    std::string_view message;  // empty: the key
  };
  // The receipt announces version 5, so a ready key with version 6 is well formed but not bound to
  // it. Replies that parse but do not fit the intent or the receipt give the binding error, and
  // those of the wrong shape give the reply error. The array row lists the same three values by
  // position.
  const std::vector<Row> rows = {
      {"the key", 200, R"({"reset_id":)" + q(kR) + R"(,"sync_generation":1,"key":)" + ready + "}", ""},
      {"as an array", 200, "[" + q(kR) + ",1," + ready + "]", ""},
      {"pending key", 200, R"({"reset_id":)" + q(kR) + R"(,"sync_generation":1,"key":)" + key_state("pending_key", "5") + "}",
       kInvalidResetBinding},
      {"a later version", 200, R"({"reset_id":)" + q(kR) + R"(,"sync_generation":1,"key":)" + key_state("ready", "6") + "}",
       kInvalidResetBinding},
      {"missing versions", 200,
       R"({"reset_id":)" + q(kR) + R"(,"sync_generation":1,"key":)" + key_state("ready", "5", "1") + "}",
       kInvalidResetBinding},
      {"another reset", 200, R"({"reset_id":)" + q(kOtherWorkspace) + R"(,"sync_generation":1,"key":)" + ready + "}",
       kInvalidResetBinding},
      {"an extra key", 200, R"({"reset_id":)" + q(kR) + R"(,"sync_generation":1,"key":)" + ready + R"(,"x":1})",
       kInvalidResetReply},
      {"not JSON", 200, "{", kInvalidResetReply},
      {"409", 409, R"({"code":"sync.conflict"})", kResetNotDone},
  };
  std::string routes;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // All rows share one method and path and are told apart by their file alone. The routes are
    // handed over when the daemon starts, so they are all built first and switched later.
    routes += (i == 0 ? "" : ",") + ::route("POST", kSetup, rows[i].status, rows[i].body, row_file(i));
  }
  start_daemon(routes);
  script_account(me(ws("owner")));
  // One context serves every row, so sending must leave it usable, even after a refused reply.
  const auto context = prepare();
  ASSERT_TRUE(context) << context.error();
  const vorn::SecretText code("C0DE-C0DE");
  const std::string sent = R"({"recovery_code":"C0DE-C0DE","reset":{"expected_workspace_id":)" +
                           q(fixture::kSessionWorkspaceId) + R"(,"reset_id":)" + q(kR) + R"(,"sync_generation":1}})";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    select_row(i);
    const auto key = run(answer(*context, code));
    // Exactly one more call per row, so no reply, the 409 included, leads to a second attempt.
    ASSERT_EQ(calls(kSetup).size(), i + 1);
    EXPECT_EQ(calls(kSetup).back().body, sent);
    if (rows[i].message.empty()) {
      EXPECT_EQ(key, "ready 5");
    } else {
      EXPECT_EQ(key, rows[i].message);
    }
  }

  // The revision raised since the preparation: nothing is sent.
  select_row(0);
  home.manager().lock_state()->change_counter += 1;
  // Row 0 would answer with a valid key, so this refusal can only come from the check made before
  // sending.
  EXPECT_EQ(run(answer(*context, code)), kAuthorityChanged);
  // Put back so that the next refusal is due to the connection and not to the revision.
  home.manager().lock_state()->change_counter -= 1;
  // The daemon restarted: the connection is another one and nothing is sent.
  supervisor->publish_status(status_of(daemon::DaemonState::stopped));
  // The address and process id are the same as before. Passing through `stopped` is enough to make
  // it another connection, so comparing the address would not notice the change.
  supervisor->publish_status(running_status(base_url, child_pid(), true));
  EXPECT_EQ(run(answer(*context, code)), kConnectionChanged);
  // The count still equals the number of rows, so neither of the last two attempts reached the
  // daemon.
  EXPECT_EQ(calls(kSetup).size(), rows.size());
}

}  // namespace
