// sync_keys_lock, sync_keys_rotation_code and sync_keys_recover through the real
// dispatcher (account_command_fixture.hpp): the daemon test program as the tracked
// child answers the sync-key paths as each row scripts it (a route applies while
// its row's file exists) and records what reached it; the sign-in environment's
// session step records the vault as delivered for the connection's credential
// epoch (or nothing); the choosers answer from VORN_TEST_DIALOG_ANSWERS; the
// recovery files lie in T, a private folder of the test's own.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "account_command_fixture.hpp"
#include "lib/commands_sync_keys.hpp"
#include "manual_clock.hpp"
#include "secret_releases.hpp"
#include "session/sync_vault.hpp"
#include "signin/signin_state.hpp"
#include "signin_test_environment.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorn::desktop;

constexpr std::string_view kLockPath = "/v1/sync/keys/lock";
constexpr std::string_view kRotationPath = "/v1/sync/keys/rotation-code";
constexpr std::string_view kRecoverPath = "/v1/sync/keys/recover";
// This text is placed inside the daemon's reply and inside the expected command answer alike, so
// the comparisons also require the key state to come through with its members in this order.
constexpr std::string_view kState =
    R"({"workspace_id":"w","state":"ready","active_key_version":7,"missing_versions":[],"unconfirmed_versions":[8]})";
constexpr std::string_view kNotCanonical = "the selected file does not contain a canonical Vorn recovery code";
constexpr std::string_view kNotDone =
    "the sync key change did not complete; the recovery file was not changed, so select the same file to retry";
constexpr std::string_view kRetained =
    "sync recovery did not complete; both recovery files were retained, so select the same files to retry";

// 52 base32 characters in 13 groups of 4.
std::string grouped(const std::string& chars) {
  std::string out;
  // A dash goes before each index divisible by 4 except 0. For 52 characters that is 12 dashes, so
  // a grouped code has 64 characters, and 65 bytes in a file with its newline.
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (i > 0 && i % 4 == 0) out += '-';
    out += chars[i];
  }
  return out;
}
const std::string kC0 = grouped(std::string(52, 'A'));
// In the standard base32 alphabet 7 is 31 and Q is 16, so 51 sevens and a Q spell 256 one bits
// followed by four zero bits.
const std::string kC1 = grouped(std::string(51, '7') + "Q");

std::string as_json(std::string_view text) { return vorn::json::quote_text(text); }

// Answers are compared as text, so the member order here has to match what the dispatcher writes.
// The message is quoted as JSON, but the code is inserted as it is and must need no escaping.
std::string error_json(std::string_view code, std::string_view message, unsigned status) {
  return R"({"code":")" + std::string(code) + R"(","details":null,"message":)" + as_json(message) +
         R"(,"status":)" + std::to_string(status) + "}";
}

// The inode is kept beside the bytes so that replacing a file by another with the same content
// still shows as a change.
struct FileFacts {
  std::string bytes;
  ino_t inode = 0;
  friend bool operator==(const FileFacts&, const FileFacts&) = default;
};

class SyncKeyCommands : public AccountCommandFixture {
 protected:
  // The folder and current.txt are made here because the members t and env are ready before the
  // constructor's body runs. Registering the sign-in state is what makes the vault-delivering
  // commands available.
  SyncKeyCommands() {
    app.manage<signin::Signin>(signin);
    register_sync_key_commands(bodies, services);
    fs::create_directories(t);
    fs::permissions(t, fs::perms::owner_all);
    put("current.txt", kC1 + "\n");
  }

  // A recovery file in T, owner-only as the reader requires.
  void put(const std::string& name, const std::string& bytes) {
    write_text(t / name, bytes);
    ::chmod((t / name).c_str(), 0600);
  }
  [[nodiscard]] FileFacts facts(const std::string& name) const {
    struct stat st {};
    // A missing file gives the default value, so two missing files compare equal; tests that rely
    // on a file being there check its size or create it first.
    if (::stat((t / name).c_str(), &st) != 0) return {};
    return {read_text(t / name), st.st_ino};
  }
  [[nodiscard]] std::vector<std::string> names_in_t() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(t)) names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted to compare with the
    // tables.
    std::sort(names.begin(), names.end());
    return names;
  }

  // The choosers' next answers: a file of T by name, or null.
  void answer(const std::vector<std::optional<std::string>>& names) {
    // Earlier lines are kept and the new ones go after them, one JSON value per chooser call. A
    // command that opens two choosers needs its two answers in the order in which it asks.
    std::string lines = fs::exists(answers) ? read_text(answers) : std::string();
    for (const auto& name : names) lines += (name ? as_json((t / *name).string()) : std::string("null")) + "\n";
    write_text(answers, lines);
  }
  // The chooser's next answer: it ends without one.
  void answer_closed() {
    // This differs from null: null is the user's cancel, which the commands answer as a success,
    // while a chooser that closes without an answer makes them fail.
    write_text(answers, (fs::exists(answers) ? read_text(answers) : std::string()) + R"({"closed":true})" + "\n");
  }

  // The daemon answering `path` with row i's reply while "row-i" exists.
  struct Reply {
    unsigned status;
    std::string body;
    // A held reply is not sent until the released file exists, which lets a test change the
    // program's state while the request is pending.
    bool held = false;
  };
  // The replies share one path, and what separates them is the row file each depends on. Nothing
  // is selected yet after this call, so select_row has to follow before a request can be answered.
  void start_daemon(std::string_view path, const std::vector<Reply>& replies) {
    std::string routes;
    for (std::size_t i = 0; i < replies.size(); ++i) {
      std::optional<fs::path> hold;
      if (replies[i].held) hold = released_file();
      routes += (i == 0 ? "" : ",") +
                ::route("POST", path, replies[i].status, replies[i].body, row_file(i), hold);
    }
    start_with({}, routes);
    // The connection exists only once the daemon runs, so its epoch is taken after the start. The
    // session step and the lock tests use this value as the epoch of the delivery.
    epoch = connection().epoch;
  }
  void select_row(std::size_t i) {
    // Every earlier row file is removed before the new one is written, so two routes for the same
    // path never apply at once. The loop covers rows 0 to 15; a test with more replies would need
    // a higher bound.
    for (std::size_t j = 0; j < 16; ++j) fs::remove(row_file(j));
    write_text(row_file(i), "");
  }
  [[nodiscard]] fs::path row_file(std::size_t i) const { return temp.path() / ("row-" + std::to_string(i)); }
  [[nodiscard]] fs::path released_file() const { return temp.path() / "released"; }

  // No delivery recorded yet; from now on the session step records the vault as
  // the daemon's for `epoch` (the key loaded, the hand-over with sync ready), or
  // nothing.
  void step_delivers(bool delivers) {
    // Clearing the flag makes the next command deliver the vault again instead of relying on an
    // earlier row. The state lock is a temporary that ends with this statement, so it is not held
    // together with env->mutex.
    home.manager().lock_state()->handover->sync_ready = false;
    // The step is called from the environment's side, so it is replaced under the environment's
    // own mutex.
    const std::scoped_lock lock(env->mutex);
    env->on_session_task_step = nullptr;
    if (!delivers) return;
    // The lambda captures this and not the number, so it reads the epoch at the time it runs,
    // after start_daemon has set it.
    env->on_session_task_step = [this](session::SessionManager& manager) {
      // When the vault cannot be loaded, for example because the user locked it, nothing is
      // recorded and the delivery stays undone.
      if (!session::sync_vault_load(*manager.sync_vault())) return;
      auto state = manager.lock_state();
      state->handover->session = session::HandoverSession::handed_over;
      state->handover->sync_ready = true;
      state->handover->generation = epoch;
    };
  }

  // From now on every publication emits, so an event shows that one ran.
  void forget_published() { home.manager().lock_state()->last_published_status.reset(); }
  // Invokes `command` and answers whether a session:changed came before its answer.
  struct Run {
    CommandAnswer answer;
    std::size_t changes = 0;
  };
  // The events are counted from the timeline's length before the call up to this command's own
  // answer. Earlier events and those that come after the answer are left out, so changes tells
  // whether the publication came first.
  Run run_command(std::string_view command) {
    // Without this a publication with an unchanged status could emit nothing, and the count would
    // say 0 although the command did publish.
    forget_published();
    const std::size_t from = timeline().size();
    Run run{invoke(command), 0};
    const auto noted = timeline();
    for (std::size_t i = from; i < noted.size() && noted[i].name != "answer " + std::string(command); ++i) {
      run.changes += noted[i].name == "session:changed" ? 1 : 0;
    }
    return run;
  }

  [[nodiscard]] std::string vault_status() { return status_member("sync_vault"); }

  // Whether `n` requests of `path` reached the daemon within a minute.
  [[nodiscard]] bool wait_for_calls(std::string_view path, std::size_t n) const {
    // The request arrives in another process, so the test has to poll. The deadline turns a
    // request that never comes into a failed assertion instead of a test that hangs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (calls(path).size() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // The order of these members matters: answers must exist before answers_env takes its path, and
  // env before signin is built on it.
  fs::path t = temp.path() / "T";
  fs::path answers = temp.path() / "answers";
  ScopedEnv answers_env{"VORN_TEST_DIALOG_ANSWERS", answers.c_str()};
  std::shared_ptr<vorn::test::SigninTestEnvironment> env =
      std::make_shared<vorn::test::SigninTestEnvironment>(std::make_shared<ManualClock>());
  std::shared_ptr<signin::Signin> signin = std::make_shared<signin::Signin>(env);
  std::uint64_t epoch = 0;
};

// The member order is that of status_member, with the reason first. The session:changed payload
// has the state first, so this text cannot be searched for in an event.
constexpr std::string_view kLockedByUser = R"({"reason":"sync.vault_locked_by_user","state":"locked"})";

// ---- sync_keys_lock ----

TEST_F(SyncKeyCommands, lock_is_local_first_then_the_daemons_and_every_lock_sends_the_request) {
  start_daemon(kLockPath, {{204, ""}});
  select_row(0);
  // The key is loaded first so that the lock has something to drop, and so that sync-vault.bin is
  // known to hold a key that opens.
  ASSERT_TRUE(session::sync_vault_load(*home.manager().sync_vault())) << "sync-vault.bin holds a key";
  const std::string vault_file = read_text(home.manager().parts().secret_store.folder / "sync-vault.bin");
  std::uint64_t counter = 0;
  {
    auto state = home.manager().lock_state();
    // The state is set by hand to look like a finished delivery for this connection, so the later
    // checks can show that the lock took it back.
    state->handover->sync_ready = true;
    state->handover->generation = epoch;
    counter = state->change_counter;
  }

  const std::size_t from = timeline().size();
  EXPECT_EQ(invoke("sync_keys_lock"), (CommandAnswer{true, R"({"cancelled":false})"}));
  const auto noted = timeline();
  // Exactly two events, with the change before the answer: whoever waits for the answer can
  // already see the locked state.
  ASSERT_EQ(noted.size(), from + 2);
  EXPECT_EQ(noted[from].name, "session:changed");
  EXPECT_NE(noted[from].payload.find(R"("sync_vault":{"state":"locked","reason":"sync.vault_locked_by_user"})"),
            std::string::npos)
      << noted[from].payload;
  EXPECT_EQ(noted[from + 1].name, "answer sync_keys_lock");
  {
    auto state = home.manager().lock_state();
    // The whole lock counts as one change of the state, however many of its fields it touches.
    EXPECT_EQ(state->change_counter, counter + 1);
    EXPECT_FALSE(state->handover->sync_ready);
  }
  EXPECT_FALSE(home.manager().sync_ready_for(epoch));
  // sync-vault.bin still holds a valid key: a load that read it would succeed.
  EXPECT_FALSE(session::sync_vault_load(*home.manager().sync_vault()));
  EXPECT_EQ(vault_status(), kLockedByUser);
  // The lock works in memory and leaves the stored key as it was, byte for byte.
  EXPECT_EQ(read_text(home.manager().parts().secret_store.folder / "sync-vault.bin"), vault_file);

  // The vault is locked already, yet the request goes out again. This is what makes the advice to
  // retry after a failed lock work.
  EXPECT_EQ(invoke("sync_keys_lock"), (CommandAnswer{true, R"({"cancelled":false})"}));
  const auto locks = calls(kLockPath);
  ASSERT_EQ(locks.size(), 2U) << "the second lock sends the request again";
  for (const auto& call : locks) EXPECT_EQ(call.body, "{}");
  EXPECT_FALSE(cycle_lock_held());
}

TEST_F(SyncKeyCommands, a_failed_lock_leaves_the_desktop_locked) {
  const auto locked_after = [&](const char* name) {
    SCOPED_TRACE(name);
    EXPECT_EQ(vault_status(), kLockedByUser);
    EXPECT_FALSE(home.manager().lock_state()->handover->sync_ready);
  };

  // With no daemon there is nobody to send the request to, so the command fails, but the local
  // lock was done before that and stays.
  const auto no_daemon = invoke("sync_keys_lock");
  EXPECT_EQ(no_daemon, (CommandAnswer{false, error_json("internal", "daemon is not running", 0)}));
  locked_after("no daemon connection");

  start_daemon(kLockPath, {{200, ""}, {204, "", true}});
  select_row(0);
  // The flag is raised again so that the check after this command proves that this lock cleared
  // it, and not the one before.
  home.manager().lock_state()->handover->sync_ready = true;
  // A 200 is a success in HTTP terms but not the 204 expected here, so it does not count as proof
  // that the daemon locked.
  EXPECT_EQ(invoke("sync_keys_lock"),
            (CommandAnswer{false, error_json("internal",
                                             "sync lock did not complete (HTTP 200); retry the lock command", 0)}));
  locked_after("200");

  // The 204 of a daemon restarted while it held the request counts for nothing.
  select_row(1);
  home.manager().lock_state()->handover->sync_ready = true;
  auto held = start("sync_keys_lock");
  // The count is 2 because the 200 row was the first request. Waiting for it makes sure that the
  // restart below happens while this request is pending.
  ASSERT_TRUE(wait_for_calls(kLockPath, 2));
  EXPECT_TRUE(cycle_lock_held()) << "held across the daemon request";
  // The process, pid and URL stay the same throughout; stopping and running again in the status
  // moves the credential epoch, which is what the command must notice.
  supervisor->publish_status(status_of(daemon::DaemonState::stopped));
  supervisor->publish_status(running_status(base_url, child_pid(), true));
  ASSERT_GT(connection().epoch, epoch);
  // The 204 is let out only after the epoch has moved. Released earlier, it could be accepted and
  // the test would prove nothing.
  write_text(released_file(), "");
  EXPECT_EQ(held.get(), (CommandAnswer{false, error_json("internal",
                                                         "sync lock did not complete; retry the lock command", 0)}));
  locked_after("a new credential epoch");
}

// ---- sync_keys_rotation_code ----

TEST_F(SyncKeyCommands, rotation_hands_the_current_files_code_and_publishes_after_success_and_cancel) {
  start_daemon(kRotationPath, {{200, R"({"key":)" + std::string(kState) + "}"}});
  select_row(0);
  step_delivers(true);
  const std::string reply = R"({"cancelled":false,"key":)" + std::string(kState) + "}";
  vorn::test::ReleasedTexts texts;

  answer({"current.txt"});
  auto done = run_command("sync_keys_rotation_code");
  EXPECT_EQ(done.answer, (CommandAnswer{true, reply}));
  EXPECT_EQ(done.changes, 1U);
  ASSERT_EQ(calls(kRotationPath).size(), 1U);
  EXPECT_EQ(calls(kRotationPath)[0].body, R"({"recovery_code":")" + kC1 + "\"}");
  EXPECT_TRUE(texts.wiped(kC1)) << "the code read from the file";

  // A cancel is a success too and publishes, but it sends no request: the next check finds 2
  // calls, from the first file and the one after this.
  answer({std::nullopt});
  auto cancelled = run_command("sync_keys_rotation_code");
  EXPECT_EQ(cancelled.answer, (CommandAnswer{true, R"({"cancelled":true})"}));
  EXPECT_EQ(cancelled.changes, 1U);

  // A line end of two bytes is accepted: 64 characters and CR LF make 66 bytes, one less than the
  // file of 67 bytes that is refused below.
  put("crlf.txt", kC1 + "\r\n");
  answer({"crlf.txt"});
  EXPECT_EQ(run_command("sync_keys_rotation_code").answer, (CommandAnswer{true, reply}));
  EXPECT_EQ(calls(kRotationPath).size(), 2U);

  struct Row {
    const char* name;
    std::string bytes;  // none written when empty
    std::string message;
  };
  const std::vector<Row> rows = {
      {"two codes", kC1 + "\n" + kC1, std::string(kNotCanonical)},
      {"67 bytes", kC1 + "\r\n\n", std::string(kNotCanonical)},
      {"a missing file", "", "the selected recovery file does not exist"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string name = std::string(row.name) + ".txt";
    // Empty bytes stand for a file that is never created; the chooser still answers with its path,
    // so the command meets a file that is gone.
    if (!row.bytes.empty()) put(name, row.bytes);
    answer({name});
    const auto failed = run_command("sync_keys_rotation_code");
    EXPECT_EQ(failed.answer, (CommandAnswer{false, error_json("sync.native_rotation_code_failed", row.message, 0)}));
    // A failure publishes nothing, unlike a success or a cancel.
    EXPECT_EQ(failed.changes, 0U);
  }
  answer_closed();
  const auto closed = run_command("sync_keys_rotation_code");
  EXPECT_EQ(closed.answer, (CommandAnswer{false, error_json("sync.native_rotation_code_failed",
                                                            "the native recovery-file dialog closed unexpectedly", 0)}));
  EXPECT_EQ(closed.changes, 0U);
  EXPECT_EQ(calls(kRotationPath).size(), 2U) << "no failed read reaches the daemon";
  EXPECT_FALSE(cycle_lock_held());
}

TEST_F(SyncKeyCommands, only_the_daemons_refusal_of_the_code_condemns_the_file) {
  start_daemon(kRotationPath, {{400, R"({"code":"sync.recovery_invalid"})"}, {500, "{}"}, {200, "not json"}});
  const FileFacts before = facts("current.txt");
  struct Row {
    const char* name;
    std::size_t reply;
    bool delivers;
    std::string_view message;
  };
  // Only the first message blames the file. The other rows say nothing about whether the code is
  // right, so they must tell the user to select the same file again. The second row uses the
  // refusing reply as well, but never gets to it.
  const std::vector<Row> rows = {
      {"the daemon refuses the code", 0, true, "this recovery file does not open the current sync key"},
      {"the vault not delivered", 0, false, kNotDone},
      {"the daemon fails", 1, true, kNotDone},
      {"an unreadable reply", 2, true, kNotDone},
  };
  // The expected number of requests runs 1, 1, 2, 3: the row without a delivery stops before the
  // daemon, so the code does not leave the program.
  std::size_t sent = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    select_row(row.reply);
    step_delivers(row.delivers);
    answer({"current.txt"});
    const auto failed = run_command("sync_keys_rotation_code");
    EXPECT_EQ(failed.answer,
              (CommandAnswer{false, error_json("sync.native_rotation_code_failed", row.message, 0)}));
    EXPECT_EQ(failed.changes, 0U);
    sent += row.delivers ? 1 : 0;
    EXPECT_EQ(calls(kRotationPath).size(), sent);
    // Bytes and inode are both unchanged, so the file was neither edited nor replaced by an equal
    // one.
    EXPECT_EQ(facts("current.txt"), before);
  }
}

// ---- sync_keys_recover ----

TEST_F(SyncKeyCommands, recovery_replaces_the_code_with_a_new_file_and_a_repeat_sends_the_same_pair) {
  start_daemon(kRecoverPath, {{200, R"({"key":)" + std::string(kState) + "}"}, {500, "{}"}});
  step_delivers(true);
  const std::string reply = R"({"cancelled":false,"key":)" + std::string(kState) + "}";
  vorn::test::ReleaseLog releases;
  vorn::test::ReleasedTexts texts;
  const auto body_of = [](const std::string& current, const std::string& replacement) {
    return R"({"recovery_code":")" + current + R"(","replacement_recovery_code":")" + replacement + "\"}";
  };

  select_row(0);
  // The first name answers the open chooser and the second the save chooser; new.txt does not
  // exist yet and is created by the command.
  answer({"current.txt", "new.txt"});
  const auto done = run_command("sync_keys_recover");
  EXPECT_EQ(done.answer, (CommandAnswer{true, reply}));
  EXPECT_EQ(done.changes, 1U);
  const std::string written = read_text(t / "new.txt");
  // 64 characters of code and one newline. The ASSERT also guards the substr and back calls below,
  // which need the file to have content.
  ASSERT_EQ(written.size(), 65U);
  const std::string code = written.substr(0, 64);
  EXPECT_EQ(written.back(), '\n');
  EXPECT_NE(code, kC1);
  ASSERT_EQ(calls(kRecoverPath).size(), 1U);
  // The code in the request is the one in the file, so what the daemon takes over is what the user
  // has in hand.
  EXPECT_EQ(calls(kRecoverPath)[0].body, body_of(kC1, code));
  EXPECT_TRUE(texts.wiped(kC1)) << "the current code";
  EXPECT_TRUE(texts.wiped(code)) << "the generated code and the replacement file's";

  // The daemon fails, then the same two files again with the daemon answering.
  select_row(1);
  answer({"current.txt", "retry.txt"});
  const auto failed = run_command("sync_keys_recover");
  EXPECT_EQ(failed.answer, (CommandAnswer{false, error_json("sync.native_recovery_failed", kRetained, 500)}));
  EXPECT_EQ(failed.changes, 0U);
  // The replacement file has to survive the failure: it holds the code that was already sent, and
  // the retry reads it again.
  const FileFacts retry = facts("retry.txt");
  ASSERT_EQ(retry.bytes.size(), 65U);
  const std::string first_body = calls(kRecoverPath)[1].body;
  EXPECT_EQ(first_body, body_of(kC1, retry.bytes.substr(0, 64)));

  select_row(0);
  // Now the save chooser names a file that exists. It is accepted because it holds a code of its
  // own, and that code is sent instead of a new one, so the third request equals the second.
  answer({"current.txt", "retry.txt"});
  EXPECT_EQ(run_command("sync_keys_recover").answer, (CommandAnswer{true, reply}));
  EXPECT_EQ(facts("retry.txt"), retry) << "not rewritten";
  ASSERT_EQ(calls(kRecoverPath).size(), 3U);
  EXPECT_EQ(calls(kRecoverPath)[2].body, first_body);

  // The record of released buffers is shared with the code that releases them, so its mutex is
  // held while the list is read.
  const std::scoped_lock lock(vorn::test::released_mutex());
  for (const auto& r : vorn::test::released()) EXPECT_TRUE(r.zeros) << "a buffer of " << r.capacity << " bytes";
}

TEST_F(SyncKeyCommands, recovery_failures_and_cancels_by_the_table) {
  start_daemon(kRecoverPath, {{400, R"({"code":"sync.recovery_invalid"})"}});
  select_row(0);
  step_delivers(true);
  // The same code under another inode. Refusing it as a replacement shows that the comparison
  // looks at the code and not just at the path or the file's identity.
  put("copy.txt", kC1 + "\n");
  put("bad.txt", "hello");
  const FileFacts copy = facts("copy.txt");
  const std::string same = error_json(
      "sync.recovery_same_file", "the replacement recovery file must be a different file with a different code", 400);
  struct Row {
    const char* name;
    std::vector<std::optional<std::string>> answers;
    CommandAnswer want;
    std::vector<std::string> files_after;  // the names in T afterwards
  };
  const std::vector<std::string> initial = {"bad.txt", "copy.txt", "current.txt"};
  // The daemon's row has to stay last. The rows before it must leave the folder as it was, while
  // this one creates new.txt and keeps it after the refusal, which would upset the listing of a
  // row that follows.
  const std::vector<Row> rows = {
      {"the current file twice", {"current.txt", "current.txt"}, {false, same}, initial},
      {"a copy of the current file", {"current.txt", "copy.txt"}, {false, same}, initial},
      {"the save chooser cancelled", {"current.txt", std::nullopt}, {true, R"({"cancelled":true})"}, initial},
      {"the open chooser cancelled", {std::nullopt}, {true, R"({"cancelled":true})"}, initial},
      {"a file without a code", {"bad.txt"}, {false, error_json("sync.recovery_not_a_file", kNotCanonical, 400)},
       initial},
      {"a missing file",
       {"missing.txt"},
       {false, error_json("sync.native_recovery_failed", "the selected recovery file does not exist", 500)},
       initial},
      {"the daemon refuses the code",
       {"current.txt", "new.txt"},
       {false, error_json("sync.recovery_outdated", "the current recovery code was rejected by the sync key", 400)},
       {"bad.txt", "copy.txt", "current.txt", "new.txt"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    answer(row.answers);
    const auto got = run_command("sync_keys_recover");
    EXPECT_EQ(got.answer, row.want);
    // In this table the rows whose answer is ok are the two cancels, so want.ok can stand for the
    // expected publication.
    EXPECT_EQ(got.changes, row.want.ok ? 1U : 0U) << "published after a cancel only";
    EXPECT_EQ(names_in_t(), row.files_after);
  }
  // The first pass closes the open chooser. The second answers it with current.txt and closes the
  // save chooser, so both places where a chooser can end are covered.
  for (const bool save : {false, true}) {
    SCOPED_TRACE(save ? "the save chooser ended without an answer" : "the open chooser ended without an answer");
    if (save) answer({"current.txt"});
    answer_closed();
    const auto closed = run_command("sync_keys_recover");
    EXPECT_EQ(closed.answer, (CommandAnswer{false, error_json("sync.native_recovery_failed",
                                                              "the native recovery-file dialog closed unexpectedly",
                                                              500)}));
    EXPECT_EQ(closed.changes, 0U);
  }
  // copy.txt was offered as a replacement and refused, and still has its bytes and inode, so the
  // refusal came before any write.
  EXPECT_EQ(facts("copy.txt"), copy);
  EXPECT_EQ(calls(kRecoverPath).size(), 1U) << "only the daemon row reaches the daemon";
}

// The program before its set-up registers the sign-in state, whose session step
// the vault's delivery runs: the commands that deliver the vault are unavailable
// rather than ending the program; the lock needs no delivery.
class SyncKeyCommandsWithoutSignin : public AccountCommandFixture {
 protected:
  // Only the commands are registered and no sign-in state is managed, which is the one difference
  // from SyncKeyCommands that matters here.
  SyncKeyCommandsWithoutSignin() { register_sync_key_commands(bodies, services); }
};

TEST_F(SyncKeyCommandsWithoutSignin, the_delivering_commands_are_unavailable) {
  for (const std::string_view command : {"sync_keys_rotation_code", "sync_keys_recover"}) {
    const auto got = invoke(command);
    EXPECT_FALSE(got.ok) << command;
    // The answer is parsed and only its code compared, so the wording of the message stays free to
    // change.
    const auto error = vorn::json::parse_json_value(got.json);
    ASSERT_TRUE(error && error->find("code")) << got.json;
    EXPECT_EQ(vorn::json::to_compact_text(*error->find("code")), R"("command.unavailable")") << command;
  }
  // The lock gets past the missing sign-in state and fails for want of a daemon, with the same
  // answer as when the state is there. The vault is still locked locally, as the next check shows.
  EXPECT_EQ(invoke("sync_keys_lock"), (CommandAnswer{false, error_json("internal", "daemon is not running", 0)}));
  EXPECT_EQ(status_member("sync_vault"), kLockedByUser);
}

}  // namespace
