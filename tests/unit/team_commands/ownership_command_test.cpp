// `team_accept_ownership` through the real dispatcher (account_command_fixture.hpp):
// the daemon test program answers the three methods of the acceptance path from
// routes switched by files, and records every request with its headers; its GET
// "/v1/licence" names the session's workspace W; the session task's real round
// hands the sync vault over (POST "/v1/sync/keys/unlock"); the save dialog answers
// from the test build's script; the chosen recovery file is real.

#include <sys/stat.h>
#include <sys/types.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "account/ownership_acceptance.hpp"
#include "account_command_fixture.hpp"
#include "lib/commands_team.hpp"
#include "lib/session_task.hpp"
#include "scoped_env.hpp"
#include "secret_releases.hpp"
#include "signin/signin_state.hpp"
#include "signin_test_environment.hpp"
#include "manual_clock.hpp"
#include "ownership_key.hpp"

namespace {

namespace fs = std::filesystem;
namespace fixture = vorn::desktop::test;
using vorn::desktop::account::kOwnershipAcceptPath;

constexpr std::string_view kW = fixture::kSessionWorkspaceId;
constexpr std::string_view kOtherW = "2d3e4f5a-6b7c-4d8e-9f0a-1b2c3d4e5f6a";
constexpr std::string_view kU = "5d6e7f80-91a2-4bcd-8e2f-3a4b5c6d7e8f";
// 43 characters, the length the command demands, with both "-" and "_" among them.
constexpr std::string_view kT = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";
// 13 groups of 4 characters and 12 hyphens make 64 characters. The final letter matters: the same
// code ending in B is expected to be refused below.
constexpr std::string_view kC = "ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567-ABCD-EFGH-IJKL-MNOP-QRSA";
constexpr std::string_view kOtherC = "QRST-UVWX-YZ23-4567-ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567-ABCQ";
constexpr std::string_view kRejected = "the daemon rejected ownership acceptance";

std::string json_text(std::string_view text) { return vorn::json::quote_text(text); }

// The object form of an acceptance, used both for a pending result read by GET and for the answer
// to POST. The owner is fixed, and the tests vary only the workspace and the code.
std::string reply_body(std::string_view workspace = kW, std::string_view code = kC) {
  return R"({"workspace_id":")" + std::string(workspace) + R"(","owner_user_id":")" + std::string(kU) +
         R"(","recovery_code":")" + std::string(code) + "\"}";
}

// Answers are compared as text, so the order of the members and the absence of spaces are part of
// what is expected.
std::string error_json(std::string_view code, std::string_view message, unsigned status) {
  return R"({"code":")" + std::string(code) + R"(","details":null,"message":)" + json_text(message) +
         R"(,"status":)" + std::to_string(status) + "}";
}

// The page learns the workspace and the owner but not the recovery code, which goes only to the
// chosen file.
const std::string kAccepted = R"({"cancelled":false,"acceptance":{"workspace_id":")" + std::string(kW) +
                              R"(","owner_user_id":")" + std::string(kU) + R"("}})";

class OwnershipCommand : public AccountCommandFixture {
 protected:
  // A scripted answer of the acceptance path, applied while its file exists.
  struct Answer {
    std::string name;
    std::string method;
    unsigned status;
    std::string body;
  };

  OwnershipCommand() {
    vorn::desktop::register_team_commands(bodies, services);
    // Runs the real session step as the round, so the vault reaches the daemon through an actual
    // unlock request that the routes can accept, hold or refuse.
    env->session_task_round = [this](vorn::desktop::session::SessionManager&) {
      return vorn::desktop::session_task_step(app);
    };
    app.manage<vorn::desktop::signin::Signin>(signin);
    home.install(home.session());
    // A fresh hand-over state makes the first command deliver the vault itself instead of finding
    // it already delivered.
    home.manager().lock_state()->handover = vorn::desktop::session::DaemonHandoverState{};
  }

  // The daemon: GET "/v1/licence" naming W (case 0), another workspace (1) or 500
  // (2); the vault taken (file "unlock") or refused; `answers` on the acceptance path.
  void serve(const std::vector<Answer>& answers) {
    std::string routes;
    for (const Answer& a : answers) {
      // Every route but the last appends its own comma, and the last is fixed, so the list stays
      // well formed even when `answers` is empty.
      routes += ::route(a.method, kOwnershipAcceptPath, a.status, a.body, file(a.name)) + ",";
    }
    // The second file holds the reply back: the request is recorded at once, but it is answered
    // only when "unlock-go" exists. `accept_reading_licence` uses that gap.
    routes += ::route("POST", kUnlockPath, 204, "", file("unlock-held"), file("unlock-go")) + ",";
    routes += ::route("POST", kUnlockPath, 204, "", file("unlock")) + ",";
    routes += ::route("POST", kUnlockPath, 409, R"({"error":"sync.locked"})", file("unlock-refused"));
    std::string other = licence();
    // Swaps the first W in the licence for the other id and leaves the rest alone. If the licence
    // did not contain W, `replace` would throw for a position past the end.
    other.replace(other.find(kW), kW.size(), kOtherW);
    start_with({{200, licence()}, {200, other}, {500, "oops"}}, routes);
    answer_with(0);
    on("unlock");
  }
  void on(const std::string& name) { write_text(file(name), ""); }
  void off(const std::string& name) { fs::remove(file(name)); }
  // Case `i` of the routes named `prefix` + index applies from now on.
  void only(const std::string& prefix, std::size_t i) {
    // Removes only the file just before `i`, so the indexes must go up one at a time from 0. For
    // `i` = 2 it removes 1 and relies on 0 having been removed by the previous call.
    if (i > 0) off(prefix + std::to_string(i - 1));
    on(prefix + std::to_string(i));
  }
  [[nodiscard]] fs::path file(const std::string& name) const { return temp.path() / ("route-" + name); }

  // The dialog's answers from now on, one line each.
  void dialog(const std::vector<std::string>& lines) {
    // Each line is a JSON value: a quoted path for a choice, `null` for a cancel, or an object for
    // a dialog that closed. Each run that reaches the dialog uses up one line, in order.
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    write_text(answers_, text);
  }
  // A fresh path for the recovery file, as the dialog answers it.
  [[nodiscard]] fs::path chosen(const std::string& name) const { return temp.path() / (name + ".txt"); }

  CommandAnswer accept(std::string_view token = kT, std::string_view workspace = kW) {
    // The page's argument is spelled `expectedWorkspaceId`, while the daemon's body uses
    // `expected_workspace_id`. The tests check the second spelling separately.
    return invoke("team_accept_ownership",
                  R"({"token":)" + json_text(token) + R"(,"expectedWorkspaceId":)" + json_text(workspace) + "}");
  }
  // The daemon's record is not cleared between runs, so the list grows over a whole test and later
  // expectations include the earlier requests.
  [[nodiscard]] std::vector<std::string> methods() const {
    std::vector<std::string> found;
    for (const RecordedCall& call : calls(kOwnershipAcceptPath)) found.push_back(call.method);
    return found;
  }

  // The command while the daemon takes the vault's hand-over anew, GET "/v1/licence"
  // answering case `licence_case` once the hand-over reached the daemon: what the
  // command then reads of the daemon, not what the session task's round read.
  CommandAnswer accept_reading_licence(std::size_t licence_case) {
    // Without this reset an earlier delivery would still count, no unlock would be sent and the
    // wait below would not end.
    home.manager().lock_state()->handover = vorn::desktop::session::DaemonHandoverState{};
    // Taken before the command starts, so that the wait sees this run's request and not one from
    // an earlier run.
    const std::size_t unlocks = calls(kUnlockPath).size();
    off("unlock");
    on("unlock-held");
    auto answer = start("team_accept_ownership",
                        R"({"token":)" + json_text(kT) + R"(,"expectedWorkspaceId":)" + json_text(kW) + "}");
    while (calls(kUnlockPath).size() == unlocks) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    answer_with(licence_case);
    on("unlock-go");
    CommandAnswer got = answer.get();
    // Restores the normal licence and the plain unlock route, so that calls can follow one another
    // in any order of cases.
    answer_with(0);
    off("unlock-go");
    off("unlock-held");
    on("unlock");
    return got;
  }

  // Derived once from the token, so every request of every run in a test can be compared with the
  // same value.
  const std::string key = vorn::desktop::account::derive_acceptance_idempotency_key(kT);
  std::shared_ptr<vorn::test::SigninTestEnvironment> env =
      std::make_shared<vorn::test::SigninTestEnvironment>(std::make_shared<ManualClock>());
  std::shared_ptr<vorn::desktop::signin::Signin> signin = std::make_shared<vorn::desktop::signin::Signin>(env);

 private:
  // Must stay ahead of `answers_env_`, which takes this path when it is initialised. `dialog`
  // rewrites the same file, so the variable needs no change between runs.
  fs::path answers_ = temp.path() / "dialog-answers";
  ScopedEnv answers_env_{"VORN_TEST_DIALOG_ANSWERS", answers_.c_str()};
};

TEST_F(OwnershipCommand, accepts_saves_the_code_then_clears_the_pending_result_with_one_key) {
  // A GET answered with 404 means that no result is pending, which is what sends the command on to
  // POST.
  serve({{"get", "GET", 404, ""}, {"post", "POST", 200, reply_body()}, {"delete", "DELETE", 204, ""}});
  for (const char* name : {"get", "post", "delete"}) on(name);
  dialog({json_text(chosen("code").string())});

  EXPECT_EQ(accept(), (CommandAnswer{true, kAccepted}));

  EXPECT_EQ(read_text(chosen("code")), std::string(kC) + "\n");
  struct stat facts {};
  // `lstat` does not follow a symbolic link, so the size, mode and link count belong to the entry
  // at the chosen path itself.
  ASSERT_EQ(::lstat(chosen("code").c_str(), &facts), 0);
  // The code has 64 characters and the newline adds one.
  EXPECT_EQ(facts.st_size, 65);
  // The mask 07777 keeps the set-id and sticky bits too, so the mode must be exactly 0600.
  EXPECT_EQ(facts.st_mode & 07777, 0600U);
  EXPECT_EQ(facts.st_nlink, 1U);
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(temp.path())) {
    // Matches any name containing "code", so a leftover temporary named after the target would
    // show up in the list.
    if (entry.path().filename().string().find("code") != std::string::npos) beside.push_back(entry.path().filename());
  }
  EXPECT_EQ(beside, std::vector<std::string>{"code.txt"}) << "no temporary beside it";

  const auto sent = calls(kOwnershipAcceptPath);
  EXPECT_EQ(methods(), (std::vector<std::string>{"GET", "POST", "DELETE"}));
  // GET, POST and DELETE must carry the same key, which ties the three requests to one acceptance.
  for (const RecordedCall& call : sent) {
    EXPECT_EQ(call.target, kOwnershipAcceptPath) << "no query";
    EXPECT_EQ(call.headers.count("idempotency-key"), 1U) << call.method;
    const auto found = call.headers.find("idempotency-key");
    EXPECT_EQ(found == call.headers.end() ? "" : found->second, key) << call.method;
  }
  ASSERT_EQ(sent.size(), 3U);
  EXPECT_EQ(sent[1].body, R"({"expected_workspace_id":")" + std::string(kW) + R"(","token":")" + std::string(kT) +
                              "\"}");
  EXPECT_TRUE(sent[0].body.empty());
  EXPECT_TRUE(sent[2].body.empty());
  EXPECT_FALSE(cycle_lock_held()) << "released with the answer";
}

TEST_F(OwnershipCommand, the_key_is_the_tokens_alone_whatever_workspace_is_expected) {
  // Checks the derivation against a second one kept with the test helpers. Otherwise the tests
  // would compare the code's result only with itself.
  EXPECT_EQ(key, vorn::test::shell_ownership_key(kT));
  serve({{"get", "GET", 404, ""}, {"post", "POST", 200, reply_body(kOtherW)}, {"delete", "DELETE", 204, ""}});
  for (const char* name : {"get", "post", "delete"}) on(name);
  vorn::desktop::cloud::SessionFile other = home.session();
  other.workspace = vorn::desktop::cloud::WorkspaceRef{std::string(kOtherW), "Team Blue"};
  // The session and the licence both have to name the other workspace, or the command would stop
  // with `workspace.changed`. Case 1 of the licence does that for the daemon's side.
  home.install(other);
  home.manager().lock_state()->handover = vorn::desktop::session::DaemonHandoverState{};
  answer_with(1);
  dialog({json_text(chosen("code").string())});
  const std::string accepted = R"({"cancelled":false,"acceptance":{"workspace_id":")" + std::string(kOtherW) +
                               R"(","owner_user_id":")" + std::string(kU) + R"("}})";
  EXPECT_EQ(accept(kT, kOtherW), (CommandAnswer{true, accepted}));
  const auto sent = calls(kOwnershipAcceptPath);
  ASSERT_EQ(sent.size(), 3U);
  // The expected workspace differs from the one in the previous test but the token does not, so
  // the key is unchanged.
  for (const RecordedCall& call : sent) EXPECT_EQ(call.headers.find("idempotency-key")->second, key);
  EXPECT_EQ(sent[1].body, R"({"expected_workspace_id":")" + std::string(kOtherW) + R"(","token":")" +
                              std::string(kT) + "\"}");
}

TEST_F(OwnershipCommand, a_pending_result_in_array_form_is_saved_and_cleared_without_a_post) {
  // The array gives workspace, owner and code by position. No POST route is set up, so the saved
  // code can only come from the pending result.
  serve({{"get", "GET", 200, "[\"" + std::string(kW) + "\",\"" + std::string(kU) + "\",\"" + std::string(kC) + "\"]"},
         {"delete", "DELETE", 204, ""}});
  on("get");
  on("delete");
  dialog({json_text(chosen("code").string())});
  EXPECT_EQ(accept(), (CommandAnswer{true, kAccepted}));
  EXPECT_EQ(methods(), (std::vector<std::string>{"GET", "DELETE"}));
  EXPECT_EQ(read_text(chosen("code")), std::string(kC) + "\n");
}

TEST_F(OwnershipCommand, a_file_with_another_code_keeps_the_result_pending_for_the_next_run) {
  serve({{"get-404", "GET", 404, ""}, {"get-200", "GET", 200, reply_body()}, {"post", "POST", 200, reply_body()},
         {"delete", "DELETE", 204, ""}});
  for (const char* name : {"get-404", "post", "delete"}) on(name);
  // The file already exists with a valid but different code, so the command must refuse it instead
  // of overwriting it.
  write_text(chosen("old"), std::string(kOtherC) + "\n");
  ::chmod(chosen("old").c_str(), 0600);
  // The first run is given the old file and the second run the fresh path.
  dialog({json_text(chosen("old").string()), json_text(chosen("fresh").string())});

  EXPECT_EQ(accept(), (CommandAnswer{false, error_json("team.ownership_acceptance_failed",
                                                       "the selected recovery file contains a different recovery "
                                                       "code",
                                                       0)}));
  // The acceptance has gone through, but the code is not saved. Clearing the result now would lose
  // the code, so DELETE must wait for a run that saves it.
  EXPECT_EQ(methods(), (std::vector<std::string>{"GET", "POST"})) << "no DELETE";
  EXPECT_EQ(read_text(chosen("old")), std::string(kOtherC) + "\n");

  // From now on the daemon reports the accepted result as pending, so the second run fetches the
  // code again instead of accepting again.
  off("get-404");
  on("get-200");
  EXPECT_EQ(accept(), (CommandAnswer{true, kAccepted}));
  EXPECT_EQ(methods(), (std::vector<std::string>{"GET", "POST", "GET", "DELETE"})) << "no second POST";
  EXPECT_EQ(read_text(chosen("fresh")), std::string(kC) + "\n");
  const auto sent = calls(kOwnershipAcceptPath);
  for (const RecordedCall& call : sent) EXPECT_EQ(call.headers.find("idempotency-key")->second, key);
}

TEST_F(OwnershipCommand, daemon_rejections_keep_only_known_codes) {
  struct Case {
    const char* name;
    unsigned status;
    std::string body;
    std::string answer;
  };
  // A known code is passed on. An unknown one and an unreadable body both become the general code,
  // but each answer keeps the daemon's status, here 409 and 500.
  const std::vector<Case> cases = {
      {"known", 409, R"({"error":"sync.locked"})", error_json("sync.locked", kRejected, 409)},
      {"unknown", 409, R"({"error":"x.unknown"})", error_json("team.ownership_acceptance_failed", kRejected, 409)},
      {"not JSON", 500, "oops", error_json("team.ownership_acceptance_failed", kRejected, 500)},
  };
  std::vector<Answer> answers;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    answers.push_back({"get-" + std::to_string(i), "GET", cases[i].status, cases[i].body});
  }
  serve(answers);
  std::vector<std::string> lines;
  // The dialog is asked before the daemon is, so even a run that the daemon rejects uses up one
  // line and needs its own path.
  for (std::size_t i = 0; i < cases.size(); ++i) lines.push_back(json_text(chosen("c" + std::to_string(i)).string()));
  dialog(lines);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    only("get-", i);
    EXPECT_EQ(accept(), (CommandAnswer{false, cases[i].answer}));
    // The record adds up: for `i` = 2 it must hold three GETs and nothing else.
    EXPECT_EQ(methods(), std::vector<std::string>(i + 1, "GET")) << "no POST";
    EXPECT_FALSE(fs::exists(chosen("c" + std::to_string(i))));
  }
}

TEST_F(OwnershipCommand, a_second_conflict_is_withdrawn_and_answered_as_the_conflict) {
  // A conflict on GET does not end the run as `sync.locked` does above, but leads on to POST. The
  // POST's conflict is given as an array, so that form of an error has to be understood as well.
  serve({{"get", "GET", 409, R"({"error":"ownership.conflict"})"},
         {"post-409", "POST", 409, R"(["ownership.conflict"])"},
         {"post-200", "POST", 200, reply_body()},
         {"delete-500", "DELETE", 500, "oops"},
         {"delete", "DELETE", 204, ""}});
  for (const char* name : {"get", "post-409", "delete"}) on(name);
  dialog({json_text(chosen("a").string()), json_text(chosen("b").string()), json_text(chosen("c").string())});

  EXPECT_EQ(accept(), (CommandAnswer{false, error_json("ownership.conflict", kRejected, 409)}))
      << "nothing was accepted: never a success";
  // The conflict on POST is followed by one DELETE, and the page still gets the conflict, not the
  // result of the DELETE.
  EXPECT_EQ(methods(), (std::vector<std::string>{"GET", "POST", "DELETE"})) << "exactly one DELETE";
  EXPECT_FALSE(fs::exists(chosen("a")));

  // Both DELETE routes are now on, and the expected 500 requires the one listed earlier in `serve`
  // to win.
  on("delete-500");
  // When the withdrawal itself fails, its failure is answered in place of the conflict.
  EXPECT_EQ(accept(), (CommandAnswer{false, error_json("team.ownership_acceptance_failed", kRejected, 500)}));
  EXPECT_EQ(methods(), (std::vector<std::string>{"GET", "POST", "DELETE", "GET", "POST", "DELETE"}));

  off("delete-500");
  off("post-409");
  // The GET still reports a conflict, so this run shows that a POST accepted after it is saved and
  // cleared as usual.
  on("post-200");
  EXPECT_EQ(accept(), (CommandAnswer{true, kAccepted}));
  EXPECT_EQ(methods(),
            (std::vector<std::string>{"GET", "POST", "DELETE", "GET", "POST", "DELETE", "GET", "POST", "DELETE"}));
  // The two failed runs used up the paths a and b, so the code lands in c.
  EXPECT_EQ(read_text(chosen("c")), std::string(kC) + "\n");
}

TEST_F(OwnershipCommand, an_invalid_or_foreign_reply_saves_nothing_and_clears_nothing) {
  const std::string object = reply_body();
  const std::string invalid =
      error_json("sync.invalid_response", "the daemon returned an invalid ownership acceptance response", 502);
  const std::string changed =
      error_json("workspace.changed", "the current workspace changed before ownership acceptance", 409);
  struct Case {
    const char* name;
    std::string body;
    std::string answer;
  };
  // The first two rows cut off the closing brace and add one more member. The code row keeps the
  // first 63 characters and changes only the 64th. The last row is well formed but names another
  // workspace, so it gives the 409 and not the 502.
  const std::vector<Case> cases = {
      {"extra member", object.substr(0, object.size() - 1) + R"(,"extra":1})", invalid},
      {"owner twice", object.substr(0, object.size() - 1) + R"(,"owner_user_id":")" + std::string(kU) + "\"}",
       invalid},
      {"upper-case id", reply_body("1F2E3D4C-5B6A-4978-8A9B-0C1D2E3F4A5B"), invalid},
      {"code ending in B", reply_body(kW, std::string(kC.substr(0, 63)) + "B"), invalid},
      {"four elements",
       "[\"" + std::string(kW) + "\",\"" + std::string(kU) + "\",\"" + std::string(kC) + "\",\"x\"]", invalid},
      {"x after", object + "x", invalid},
      {"another workspace", reply_body(kOtherW), changed},
  };
  std::vector<Answer> answers = {{"get", "GET", 404, ""}, {"delete", "DELETE", 204, ""}};
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    answers.push_back({"post-" + std::to_string(i), "POST", 200, cases[i].body});
    lines.push_back(json_text(chosen("c" + std::to_string(i)).string()));
  }
  // GET stays at 404 for all rows, so each run gets as far as the POST whose reply is being
  // tested.
  serve(answers);
  on("get");
  on("delete");
  dialog(lines);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    only("post-", i);
    EXPECT_EQ(accept(), (CommandAnswer{false, cases[i].answer}));
    EXPECT_FALSE(fs::exists(chosen("c" + std::to_string(i)))) << "nothing saved";
  }
  // A refused reply must leave the result with the daemon, since the DELETE would drop a code that
  // was not saved.
  for (const std::string& method : methods()) EXPECT_NE(method, "DELETE");
}

TEST_F(OwnershipCommand, the_workspace_and_the_vault_are_checked_before_any_ownership_request) {
  serve({{"get", "GET", 404, ""}, {"post", "POST", 200, reply_body()}, {"delete", "DELETE", 204, ""}});
  for (const char* name : {"get", "post", "delete"}) on(name);
  const std::string changed =
      error_json("workspace.changed", "the current workspace changed before ownership acceptance", 409);
  // Five runs follow and each takes one path: a, b and c are refused, d receives the code, and e
  // is refused again.
  dialog({json_text(chosen("a").string()), json_text(chosen("b").string()), json_text(chosen("c").string()),
          json_text(chosen("d").string()), json_text(chosen("e").string())});

  EXPECT_EQ(accept(kT, kOtherW), (CommandAnswer{false, changed})) << "the session's workspace is another";
  EXPECT_EQ(accept_reading_licence(1), (CommandAnswer{false, changed})) << "the daemon's workspace is another";
  EXPECT_EQ(accept_reading_licence(2), (CommandAnswer{false, changed})) << "GET /v1/licence answers 500";
  EXPECT_TRUE(methods().empty());
  // Uses the same held hand-over as the two refusals before it, which shows that they came from
  // the licence and not from the delay.
  EXPECT_EQ(accept_reading_licence(0), (CommandAnswer{true, kAccepted})) << "the same run with the daemon naming W";
  EXPECT_EQ(methods().size(), 3U);

  // The daemon does not take the vault.
  off("unlock");
  on("unlock-refused");
  // The vault counts as delivered after the successful run, so the state is reset to make the
  // command meet the refusing route.
  home.manager().lock_state()->handover = vorn::desktop::session::DaemonHandoverState{};
  EXPECT_EQ(accept(), (CommandAnswer{false, error_json("team.ownership_acceptance_failed",
                                                       "the daemon did not accept the protected sync vault", 0)}));
  // These are the three requests of the successful run.
  EXPECT_EQ(methods().size(), 3U) << "no ownership request";
  EXPECT_FALSE(fs::exists(chosen("e")));
}

TEST_F(OwnershipCommand, arguments_are_checked_before_the_dialog_and_a_cancelled_dialog_sends_nothing) {
  serve({{"get", "GET", 404, ""}});
  on("get");
  const std::string bad_token = error_json("validation_failed", "token must be 43 base64url characters", 400);
  const std::string bad_id = error_json("validation_failed", "expected_workspace_id must be a canonical UUID", 400);
  // Dropping the first character leaves 42. Adding "+", "/" or "=" brings it back to 43, so those
  // rows fail on the character and not on the length, while the token with an extra "a" has 44.
  const std::string t42(kT.substr(1));
  struct Case {
    std::string token;
    std::string workspace;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {t42, std::string(kW), bad_token},
      {std::string(kT) + "a", std::string(kW), bad_token},
      {t42 + "+", std::string(kW), bad_token},
      {t42 + "/", std::string(kW), bad_token},
      {t42 + "=", std::string(kW), bad_token},
      {std::string(kT), "1F2E3D4C-5B6A-4978-8A9B-0C1D2E3F4A5B", bad_id},
      {std::string(kT), "1f2e3d4c5b6a49788a9b0c1d2e3f4a5b", bad_id},
  };
  // One answer for each of the two later runs: a refused argument never asks.
  dialog({"null", R"({"closed":true})"});
  // Starting the daemon may already have read the licence, so the check at the end compares with
  // this count and not with zero.
  const std::size_t licence_reads = calls(kLicencePath).size();
  for (const Case& c : cases) {
    EXPECT_EQ(accept(c.token, c.workspace), (CommandAnswer{false, c.answer})) << c.token << " " << c.workspace;
  }
  // This id is not the session's workspace either, yet the answer is a cancel: the dialog comes
  // before the workspace check. Cancelling counts as a success with nothing accepted.
  EXPECT_EQ(accept(kT, "0a1b2c3d-4e5f-0a7b-8c9d-0e1f2a3b4c5d"), (CommandAnswer{true, R"({"cancelled":true})"}))
      << "a version-0 id is accepted; the dialog is cancelled";
  // A dialog that closed without an answer is a failure, unlike the `null` of a cancel.
  EXPECT_EQ(accept(), (CommandAnswer{false, error_json("team.ownership_acceptance_failed",
                                                       "the native recovery-file dialog closed unexpectedly", 0)}));
  EXPECT_TRUE(methods().empty());
  EXPECT_TRUE(calls(kUnlockPath).empty()) << "no daemon request at all";
  EXPECT_EQ(calls(kLicencePath).size(), licence_reads);
}

TEST_F(OwnershipCommand, the_dialog_runs_before_cycle_lock_and_nothing_is_sent_while_it_is_held) {
  serve({{"get", "GET", 404, ""}, {"post", "POST", 200, reply_body()}, {"delete", "DELETE", 204, ""}});
  for (const char* name : {"get", "post", "delete"}) on(name);
  // The dialog's script is a pipe: the test's open ends once the hook reads it.
  const fs::path pipe = temp.path() / "dialog-pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Replaces the fixture's answer file with the pipe for the rest of this test.
  const ScopedEnv answers("VORN_TEST_DIALOG_ANSWERS", pipe.c_str());
  const std::size_t licence_reads = calls(kLicencePath).size();

  // Taken before the command starts, so the command cannot get past the point where it needs the
  // lock.
  auto held = take_cycle_lock();
  auto answer = start("team_accept_ownership",
                      R"({"token":)" + json_text(kT) + R"(,"expectedWorkspaceId":)" + json_text(kW) + "}");
  // Opening a pipe for writing blocks until a reader opens it. Returning from here therefore
  // proves that the dialog was asked while the lock was still held by the test.
  const int writer = ::open(pipe.c_str(), O_WRONLY);  // the hook was asked
  ASSERT_GE(writer, 0);
  const std::string line = json_text(chosen("code").string()) + "\n";
  // The close that follows gives the reader its end of file, so the dialog can finish with this
  // one line.
  ASSERT_EQ(::write(writer, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(writer);
  // A wait of zero only polls, and a timeout means that the command has not answered yet.
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_TRUE(methods().empty());
  EXPECT_TRUE(calls(kUnlockPath).empty());
  EXPECT_EQ(calls(kLicencePath).size(), licence_reads);

  // Nothing else holds the command back, so releasing the lock lets it run through to its answer.
  held.reset();
  EXPECT_EQ(answer.get(), (CommandAnswer{true, kAccepted}));
  EXPECT_EQ(methods(), (std::vector<std::string>{"GET", "POST", "DELETE"}));
}

TEST_F(OwnershipCommand, every_released_buffer_that_held_the_token_or_the_code_is_zeros) {
  serve({{"get", "GET", 404, ""}, {"post", "POST", 200, reply_body()}, {"delete", "DELETE", 204, ""}});
  for (const char* name : {"get", "post", "delete"}) on(name);
  dialog({json_text(chosen("code").string())});
  // Has to exist before the command runs, so that buffers released during the run are seen.
  const vorn::test::ReleaseAudit audit;
  EXPECT_EQ(accept(), (CommandAnswer{true, kAccepted}));
  // The first value counts the released buffers that held the text, and the second says whether
  // they were zeros. The lower bound keeps the check from passing merely because no such buffer
  // was found.
  const auto token = vorn::test::ReleaseAudit::holding(kT);
  EXPECT_GE(token.first, 2U) << "the argument copy and the POST body";
  EXPECT_TRUE(token.second);
  const auto code = vorn::test::ReleaseAudit::holding(kC);
  EXPECT_GE(code.first, 3U) << "the reply, the code read and the copy read back";
  EXPECT_TRUE(code.second);
}

}  // namespace
