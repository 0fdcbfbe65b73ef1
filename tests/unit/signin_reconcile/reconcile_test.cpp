// The daemon session's reconciliation before a sign-in attempt, over real identity
// files: operations 9 and 10 scripted, the daemon's files plain private files of its
// own folder, the log captured.

#include "signin/reconcile.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "reconcile_home.hpp"
#include "session/install_file.hpp"
#include "session_fixture.hpp"

namespace vorn::desktop::signin::test {
namespace {

using Failure = Result<void, SigninFailure>;

// Runs the reconciliation to its end over real files and compares three things: the returned
// Result, the captured log lines and the bytes on disk. A test first lays out the app's files,
// scripts the daemon's answer with daemon_holds, then calls reconcile(). An empty Failure means
// the sign-in attempt goes on; ends(...) names the problem that stops it. A daemon under another
// device id leads to the identity adoption, while the app's own id with another signing key leads
// to taking the daemon's keys or signing the daemon out. Write failures are injected by file name
// through ops->refuse.
Failure ends(SigninProblem problem) { return fail(SigninFailure{problem}); }

class Reconcile : public ReconcileHome {
 public:
  // Blocks until the coroutine has finished, so checks after it see the final files and log. It
  // passes the fixture's `attempt`; a test that calls signin->next_attempt() leaves that number
  // behind and so makes this run superseded.
  Failure reconcile() { return start(reconcile_daemon_session(*signin, *manager, attempt)).get(); }
  // Goes straight to the adoption step without the daemon's scripted answer, so a test can pass
  // ids and keys freely and compare the returned kind and reason, which reconcile() shows only as
  // log text.
  IdentityAdoption adopt(std::string device_id, std::string sign_pub) {
    return start(adopt_daemon_identity(*manager, std::move(device_id), std::move(sign_pub))).get();
  }
  // Puts a session under the app's id and key directly into the manager's state; no sign-in runs
  // and no file is written.
  void sign_in() {
    manager->lock_state()->session =
        desktop::test::native_session({std::string(kAppId), sign_pub_of(app_keys())});
  }
  // The app's own install under kAppId with the daemon holding a session under it.
  void same_id_other_key() {
    // Pin and keys are both on disk before load(). The daemon then reports the same device id with
    // its own signing key, so the key is the sole difference.
    write_app_pin(pin_of(kAppId, "uid:1000"));
    write_store_file(device::kDeviceKeysFileName, keys_text(app_keys()));
    load();
    daemon_holds(std::string(kAppId), sign_pub_of(daemon_keys()));
  }
};

TEST_F(Reconcile, an_unreadable_daemon_session_ends_the_attempt_as_service_unavailable) {
  // No daemon_holds call comes first, so the read of the daemon's session has no scripted answer.
  EXPECT_EQ(reconcile(), ends(SigninProblem::ServiceUnavailable));
  EXPECT_TRUE(logged("WARN  vorn_desktop_lib::signin: step=daemon_session result=unreadable"));
}

TEST_F(Reconcile, a_superseded_attempt_ends_once_the_daemon_answered_before_anything_changes) {
  fresh_install();
  daemon_holds(std::string(kDaemonId), sign_pub_of(app_keys()));
  const auto before = files();
  // Without this call the setup would be adopted: a fresh install, another device id and a shared
  // key. Unchanged files therefore show that the attempt is checked again after the daemon's
  // answer and before the adoption.
  signin->next_attempt();
  const Failure result = reconcile();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().superseded);
  EXPECT_EQ(files(), before);
  EXPECT_EQ(current_id(), kAppId);
}

TEST_F(Reconcile, a_daemon_without_a_session_or_an_identity_or_with_the_app_s_own_lets_the_attempt_go_on) {
  // The first row reports a foreign id and a foreign key but no session, so the missing session
  // alone must stop the comparison. Empty `lines` means that the reconciliation logs nothing.
  const struct {
    const char* name;
    std::optional<std::string> device_id;
    std::optional<std::string> sign_pub;
    bool has_session;
    std::vector<std::string> lines;
  } cases[] = {
      {"signed out", std::string(kDaemonId), sign_pub_of(daemon_keys()), false, {}},
      {"no device id", std::nullopt, sign_pub_of(daemon_keys()), true,
       {"INFO  vorn_desktop_lib::signin: step=daemon_session result=skipped_unidentified"}},
      {"no signing key", std::string(kDaemonId), std::nullopt, true,
       {"INFO  vorn_desktop_lib::signin: step=daemon_session result=skipped_unidentified"}},
      {"the app's id and key", std::string(kAppId), sign_pub_of(app_keys()), true, {}},
  };
  // One install serves all the rows, because none of them may change a file.
  fresh_install();
  for (const auto& c : cases) {
    const auto before = files();
    // A new capture for each row keeps the skipped_unidentified line of one row out of the next
    // row's comparison.
    const CapturedLog here;
    daemon_holds(c.device_id, c.sign_pub, c.has_session);
    EXPECT_EQ(reconcile(), Failure{}) << c.name;
    std::vector<std::string> lines;
    for (const std::string& line : here.lines()) {
      // Lines of other modules are dropped, so the exact comparison below covers the sign-in's own
      // lines and their order.
      if (line.find("vorn_desktop_lib::signin:") != std::string::npos) lines.push_back(line);
    }
    EXPECT_EQ(lines, c.lines) << c.name;
    EXPECT_EQ(files(), before) << c.name;
  }
}

TEST_F(Reconcile, a_disabled_device_identity_ends_the_attempt_as_unavailable) {
  fresh_install();
  // The same flag that a failed restore of the app's keys sets. With it set, the attempt stops
  // even though the daemon reports an identity that differs.
  manager->device_keys_write_failed().store(true);
  daemon_holds(std::string(kDaemonId), sign_pub_of(daemon_keys()));
  EXPECT_EQ(reconcile(), ends(SigninProblem::Unavailable));
  EXPECT_TRUE(logged("WARN  vorn_desktop_lib::signin: step=daemon_session result=no_identity"));
}

TEST_F(Reconcile, another_device_id_on_an_install_that_started_a_sign_in_before_goes_on_unchanged) {
  fresh_install();
  // This file is the one difference from the setup of the next test, where the same daemon answer
  // is adopted. Its presence turns the adoption into a skip.
  ASSERT_TRUE(device::write_secret_store_file(
      store(), session::kInstallFileName,
      session::serialize_install_file({1, SecretText(desktop::test::kSessionInstallId),
                                       SecretText("9f8e7d6c-5b4a-4392-8180-7f6e5d4c3b2a")})
          .bytes()));
  daemon_holds(std::string(kDaemonId), sign_pub_of(app_keys()));
  const auto before = files();

  // A skipped adoption is no error: the attempt goes on under the app's own id.
  EXPECT_EQ(reconcile(), Failure{});
  EXPECT_TRUE(logged("INFO  vorn_desktop_lib::signin: step=daemon_session result=skipped_other_device_id (a sign-in "
                     "was started on this install before)"));
  EXPECT_EQ(files(), before);
  EXPECT_EQ(current_id(), kAppId);
}

TEST_F(Reconcile, a_fresh_install_takes_over_the_daemon_s_device_id_and_keeps_a_shared_key) {
  fresh_install();
  // Raw bytes are compared later, which is stricter than comparing the keys they hold: with a
  // shared signing key, keys.bin must come out identical.
  const std::string keys_before = read_text(store_folder() / "keys.bin");
  daemon_holds(std::string(kDaemonId), sign_pub_of(app_keys()));

  EXPECT_EQ(reconcile(), Failure{});
  EXPECT_TRUE(logged("INFO  vorn_desktop_lib::signin: step=daemon_session result=adopted_daemon_identity"));
  EXPECT_TRUE(logged("WARN  vorn_desktop_lib::session: the running daemon holds a session under another device id; "
                     "identity.bin and keys.bin now hold the daemon's (the replaced keys are kept as keys.prev-*)"));
  const auto pin = app_pin();
  ASSERT_TRUE(pin);
  // The device id is the daemon's, while the machine id and hardware hash must still be this
  // machine's, or the pin would not fit the machine it lies on.
  EXPECT_EQ(pin->device_id, kDaemonId);
  EXPECT_EQ(pin->v, 1);
  EXPECT_EQ(pin->scope, std::nullopt);
  EXPECT_EQ(pin->machine_id, kMachineGuid);
  EXPECT_EQ(pin->hw_hash, kHwHash);
  EXPECT_EQ(read_text(store_folder() / "keys.bin"), keys_before);
  // The marker goes with the adoption. A later adoption would then be skipped for want of it, so
  // an install takes over a daemon's id once.
  EXPECT_FALSE(fs::exists(store_folder() / device::kNeverRegisteredFileName));
  // The identity loaded in memory has to change together with the files, without a restart.
  EXPECT_EQ(current_id(), kDaemonId);
  // The adopted identity passes the checks over the files it was written to.
  EXPECT_TRUE(device::check_identity_for_session(*manager));
}

TEST_F(Reconcile, a_fresh_install_takes_over_the_daemon_s_pair_when_its_signing_key_differs) {
  fresh_install();
  // Needed because the reported key is not the app's: without keys.json the daemon's private keys
  // cannot be taken and the adoption is skipped.
  write_daemon_file(device::kDaemonKeysFileName, keys_text(daemon_keys()));
  daemon_holds(std::string(kDaemonId), sign_pub_of(daemon_keys()));

  EXPECT_EQ(reconcile(), Failure{});
  EXPECT_TRUE(logged("INFO  vorn_desktop_lib::signin: step=daemon_session result=adopted_daemon_identity"));
  EXPECT_EQ(app_pin()->device_id, kDaemonId);
  EXPECT_EQ(expect_daemon_pair_taken(), kDaemonId);
  EXPECT_TRUE(device::check_identity_for_session(*manager));
}

TEST_F(Reconcile, a_pin_that_cannot_be_saved_puts_the_app_s_keys_back_and_goes_on_under_the_app_s_identity) {
  fresh_install();
  write_daemon_file(device::kDaemonKeysFileName, keys_text(daemon_keys()));
  daemon_holds(std::string(kDaemonId), sign_pub_of(daemon_keys()));
  // Returned text refuses the write and becomes the reason in the log; nullopt lets it through.
  // Refusing identity.bin alone lets the daemon's keys reach keys.bin first, so there is something
  // to put back.
  ops->refuse = [](const std::string& name) -> std::optional<std::string> {
    if (name == "identity.bin") return "the disk is full";
    return std::nullopt;
  };

  // Once the keys are restored the failure counts as a skip, so the attempt goes on.
  EXPECT_EQ(reconcile(), Failure{});
  EXPECT_TRUE(logged("INFO  vorn_desktop_lib::signin: step=daemon_session result=skipped_other_device_id (the "
                     "device id cannot be saved (the disk is full); the app's keys are back)"));
  ASSERT_TRUE(keys_bin());
  EXPECT_TRUE(same_keys(*keys_bin(), app_keys()));
  EXPECT_EQ(app_pin()->device_id, kAppId);
  EXPECT_EQ(current_id(), kAppId);
  // The restore worked, so the device identity must stay usable.
  EXPECT_FALSE(manager->device_keys_write_failed().load());
  EXPECT_TRUE(device::check_identity_for_session(*manager));
}

TEST_F(Reconcile, keys_that_cannot_be_put_back_disable_the_device_identity_until_restart) {
  fresh_install();
  write_daemon_file(device::kDaemonKeysFileName, keys_text(daemon_keys()));
  daemon_holds(std::string(kDaemonId), sign_pub_of(daemon_keys()));
  int keys_writes = 0;
  ops->refuse = [&keys_writes](const std::string& name) -> std::optional<std::string> {
    if (name == "identity.bin") return "the disk is full";
    // The && counts writes of keys.bin alone. The first, with the daemon's pair, makes the counter
    // 1 and passes; the second, which puts the app's pair back, makes it 2 and is refused.
    if (name == "keys.bin" && ++keys_writes > 1) return "the disk is still full";
    return std::nullopt;
  };

  // Unlike the successful restore above, this ends the attempt: keys.bin holds the daemon's pair
  // while identity.bin still names the app, and that mixture must not be used.
  EXPECT_EQ(reconcile(), ends(SigninProblem::Unavailable));
  EXPECT_TRUE(logged("ERROR vorn_desktop_lib::session: cannot put the app's device keys back (the disk is still "
                     "full); the device identity is disabled until the app restarts"));
  EXPECT_TRUE(logged("WARN  vorn_desktop_lib::signin: step=daemon_session result=adopt_identity_failed (the disk "
                     "is full; and the keys could not be put back (the disk is still full))"));
  EXPECT_TRUE(manager->device_keys_write_failed().load());
  EXPECT_TRUE(manager->persistence_failed().load());
  // The identity was loaded before, yet asking for it now fails with the key-write message, so a
  // loaded copy does not get round the flag.
  const auto refused = device::ensure_device_identity(*manager);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, device::kKeyWriteFailed);
  EXPECT_FALSE(device::check_identity_for_session(*manager));
}

TEST_F(Reconcile, the_identity_adoption_is_skipped_or_fails_with_the_reason_of_its_first_failing_check) {
  using enum IdentityAdoption::Kind;
  // Each row breaks one condition of an install that could otherwise adopt, so the reason names
  // the check that stopped it.
  const struct {
    const char* name;
    std::function<void(Reconcile&)> arrange;
    // The malformed id is in lower case. The id in the row for a daemon pin of another id is well
    // formed, so it passes that check and fails at the comparison with the pin.
    std::string device_id;
    std::string reason;
    bool other_key = false;  // the daemon reports the daemon's signing key
    // A skip lets a sign-in attempt go on, a failure ends it. Only the refused backup counts as a
    // failure here, since by then the adoption had begun to write.
    IdentityAdoption::Kind kind = skipped;
  } cases[] = {
      {"signed in", [](Reconcile& t) { t.sign_in(); }, std::string(kDaemonId), "a sign-out is owed or a session exists"},
      {"a daemon sign-out owed", [](Reconcile& t) { t.manager->lock_state()->daemon_logout_owed = true; },
       std::string(kDaemonId), "a sign-out is owed or a session exists"},
      {"no never-registered marker",
       [](Reconcile& t) { fs::remove(t.store_folder() / device::kNeverRegisteredFileName); }, std::string(kDaemonId),
       "no never-registered marker (an older install)"},
      {"a damaged never-registered marker",
       [](Reconcile& t) { write_text(t.store_folder() / device::kNeverRegisteredFileName, "x"); },
       std::string(kDaemonId), "the never-registered marker cannot be read"},
      {"the same device id", [](Reconcile&) {}, std::string(kAppId), "same device id"},
      {"a malformed device id", [](Reconcile&) {}, "lke6ahncjw2nsn4whruyijaoli", "the daemon's device id is malformed"},
      {"no daemon pin", [](Reconcile& t) { fs::remove(t.daemon_folder() / device::kDaemonPinFileName); },
       std::string(kDaemonId), "the daemon has no device pin"},
      {"a daemon pin of another machine",
       [](Reconcile& t) {
         // The pin keeps the daemon's id and changes just the machine id, so the id comparison
         // cannot be what rejects it.
         t.write_daemon_file(device::kDaemonPinFileName,
                             *device::write_device_pin(pin_of(kDaemonId, std::nullopt, "ffffffffffffffffffffffffffffffff")));
       },
       std::string(kDaemonId), "the daemon's pin and this machine do not share a machine id"},
      {"a daemon pin of another id", [](Reconcile&) {}, "MFRGGZDFMZTWQ2LKNNWG23TPOA",
       "the daemon's pin is not the id it reported"},
      {"another key without keys.json", [](Reconcile&) {}, std::string(kDaemonId),
       "the daemon's keys cannot be taken (the daemon has no keys.json)", true},
      {"another key in a keys.json of a third pair",
       [](Reconcile& t) {
         // A readable pair that belongs to neither side: the file parses, but its signing key is
         // not the one reported.
         t.write_daemon_file(device::kDaemonKeysFileName, keys_text(keys_of_bytes(filled(3), filled(4))));
       },
       std::string(kDaemonId),
       "the daemon's keys cannot be taken (the daemon's keys.json is not the key the running daemon reported)", true},
      {"another key whose backup cannot be written",
       [](Reconcile& t) {
         t.write_daemon_file(device::kDaemonKeysFileName, keys_text(daemon_keys()));
         t.ops->refuse = [](const std::string& name) -> std::optional<std::string> {
           // Matched by prefix, as the rest of a backup's name varies. The backup comes before the
           // new keys.bin, so refusing it leaves the old keys untouched.
           if (name.starts_with("keys.prev-")) return "the disk is full";
           return std::nullopt;
         };
       },
       std::string(kDaemonId), "the disk is full", true, failed},
  };
  for (const auto& c : cases) {
    fresh_install();  // the files again; the identity stays loaded
    c.arrange(*this);
    // Taken after arrange, so the damage a row does on purpose is not counted as a change made by
    // the adoption.
    const auto before = files();
    const auto adoption = adopt(c.device_id, sign_pub_of(c.other_key ? daemon_keys() : app_keys()));
    EXPECT_EQ(adoption, (IdentityAdoption{c.kind, c.reason})) << c.name;
    EXPECT_EQ(files(), before) << c.name;
    EXPECT_EQ(current_id(), kAppId) << c.name;
    // State in memory outlives the rewritten files. A session or an owed sign-out left here would
    // make the following rows stop at the first check with its reason.
    manager->lock_state()->session.reset();
    manager->lock_state()->daemon_logout_owed = false;
    fs::remove(daemon_folder() / device::kDaemonKeysFileName);
    ops->refuse = nullptr;
  }
}

TEST_F(Reconcile, another_signing_key_while_the_app_is_signed_in_is_busy) {
  same_id_other_key();
  // The rest of the setup is the one that is adopted further down, so the app's session alone
  // makes this busy.
  sign_in();
  write_daemon_file(device::kDaemonKeysFileName, keys_text(daemon_keys()));
  EXPECT_EQ(reconcile(), ends(SigninProblem::Unavailable));
  EXPECT_TRUE(logged("WARN  vorn_desktop_lib::signin: step=adopt_daemon_keys result=busy"));
  EXPECT_TRUE(same_keys(*keys_bin(), app_keys()));
  EXPECT_EQ(env->sign_outs(), 0u);
}

TEST_F(Reconcile, a_daemon_without_keys_json_is_signed_out_with_no_lock_of_the_manager_held) {
  for (const bool sign_out_fails : {false, true}) {
    same_id_other_key();
    const CapturedLog here;
    // The counter runs on across both passes, so each pass compares with its own start.
    const std::size_t sign_outs = env->sign_outs();
    bool locks_free = false;
    // Samples both locks while the sign-out is running. locks_free starts as false, so the check
    // below also fails if the hook is not reached.
    env->on_sign_out = [&] { locks_free = !manager->cycle_lock().held() && !manager->operations().held(); };
    env->sign_out_fails = sign_out_fails;
    const std::string keys_before = read_text(store_folder() / "keys.bin");

    const Failure result = reconcile();

    const auto lines = here.lines();
    // Exactly one match is required, so a line logged twice fails as well.
    const auto has = [&](const std::string& line) { return std::ranges::count(lines, line) == 1; };
    EXPECT_TRUE(has("WARN  vorn_desktop_lib::signin: step=adopt_daemon_keys result=not_adoptable (the daemon has no "
                    "keys.json); signing the daemon out"));
    EXPECT_EQ(env->sign_outs(), sign_outs + 1);
    EXPECT_TRUE(locks_free);
    EXPECT_EQ(read_text(store_folder() / "keys.bin"), keys_before);
    // A failed sign-out leaves the daemon's session under the other key, so the attempt ends;
    // after a successful one it goes on with the app's keys.
    if (sign_out_fails) {
      EXPECT_EQ(result, ends(SigninProblem::Unavailable));
      EXPECT_TRUE(has("WARN  vorn_desktop_lib::signin: step=sign_out_daemon result=failed"));
    } else {
      EXPECT_EQ(result, Failure{});
      EXPECT_TRUE(has("INFO  vorn_desktop_lib::signin: step=sign_out_daemon result=ok"));
    }
  }
}

TEST_F(Reconcile, a_superseded_attempt_ends_after_the_daemon_is_signed_out) {
  same_id_other_key();
  // The attempt is overtaken in the middle of the sign-out. The sign-out still completes and logs
  // ok, and the attempt is checked again after it.
  env->on_sign_out = [this] { signin->next_attempt(); };
  const Failure result = reconcile();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().superseded);
  EXPECT_TRUE(logged("INFO  vorn_desktop_lib::signin: step=sign_out_daemon result=ok"));
}

TEST_F(Reconcile, the_daemon_s_pair_under_the_app_s_id_is_adopted_when_its_keys_json_holds_the_reported_key) {
  same_id_other_key();
  write_daemon_file(device::kDaemonKeysFileName, keys_text(daemon_keys()));

  EXPECT_EQ(reconcile(), Failure{});
  EXPECT_TRUE(logged("INFO  vorn_desktop_lib::signin: step=adopt_daemon_keys result=ok"));
  EXPECT_TRUE(logged("WARN  vorn_desktop_lib::session: the running daemon holds a session under another device key; "
                     "keys.bin now holds the daemon's pair (the replaced pair is kept as keys.prev-*)"));
  // Just the key pair changes hands here; the device id remains the app's.
  EXPECT_EQ(expect_daemon_pair_taken(), kAppId);
  EXPECT_EQ(env->sign_outs(), 0u);
}

TEST_F(Reconcile, daemon_keys_that_cannot_be_read_or_written_end_the_attempt) {
  const struct {
    const char* name;
    std::string keys_json;
    // A file name prefix whose writes are refused; nullopt refuses none.
    std::optional<std::string> refuse;
    SigninProblem problem;
    std::string line_start;
    // Empty when the expected text has to be fetched from the reader at run time.
    std::string cause;
  } cases[] = {
      {"damaged keys.json", "{", std::nullopt, SigninProblem::DaemonKeysUnreadable,
       "WARN  vorn_desktop_lib::signin: step=adopt_daemon_keys result=unreadable (", ""},
      {"the backup refused", keys_text(daemon_keys()), "keys.prev-", SigninProblem::Unavailable,
       "WARN  vorn_desktop_lib::signin: step=adopt_daemon_keys result=write_failed (", "the disk is full"},
  };
  for (const auto& c : cases) {
    same_id_other_key();
    write_daemon_file(device::kDaemonKeysFileName, c.keys_json);
    const CapturedLog here;
    ops->refuse = [&c](const std::string& name) -> std::optional<std::string> {
      if (c.refuse && name.starts_with(*c.refuse)) return "the disk is full";
      return std::nullopt;
    };
    const std::string keys_before = read_text(store_folder() / "keys.bin");
    // A reader's failure is named by the reader's own text.
    const std::string cause =
        c.cause.empty() ? device::read_daemon_device_keys(daemon_folder()).message + ")" : c.cause;
    // An empty message from the reader would leave just the closing bracket, which the expected
    // line ends with anyway, and the search for the cause would prove nothing.
    ASSERT_NE(cause, ")");

    EXPECT_EQ(reconcile(), ends(c.problem)) << c.name;
    EXPECT_TRUE(std::ranges::any_of(here.lines(), [&](const std::string& line) {
      return line.starts_with(c.line_start) && line.ends_with(")") && line.find(cause) != std::string::npos;
    })) << c.name;
    // Neither a read failure nor a refused backup may touch keys.bin or, as the next check shows,
    // fall back to signing the daemon out.
    EXPECT_EQ(read_text(store_folder() / "keys.bin"), keys_before) << c.name;
    EXPECT_EQ(env->sign_outs(), 0u) << c.name;
    // The callback refers to this row's `c`, so it is removed before the row ends.
    ops->refuse = nullptr;
  }
}

}  // namespace
}  // namespace vorn::desktop::signin::test
