// The two-factor, password and sign-up commands through the real dispatcher
// (account_command_fixture.hpp): the account-service stand-in records every request
// with its headers and body bytes; a password session of the fixture account is
// installed unless a case signs it out.

#include <boost/algorithm/string/predicate.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "account/account_security.hpp"
#include "account_command_fixture.hpp"
#include "cloud_fixture.hpp"
#include "device/device_keys.hpp"
#include "device/secret_store.hpp"
#include "device_identity/device_identity.hpp"
#include "device_identity/identity_check.hpp"
#include "lib/commands_account_security.hpp"
#include "secret_releases.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorn::desktop::account;
using vorn::test::ScriptedReply;

constexpr std::string_view kMissing = R"({"error":"workspace.daemon_session_missing"})";
// The answer expected from commands that need a session when there is none. Its status is 401
// although no request was made.
const std::string kSignedOut = R"({"code":"unauthorized","details":null,"message":"signed out","status":401})";

ScriptedReply reply(unsigned status, std::string body) {
  return {ScriptedReply::Kind::Answer, status, {}, std::move(body)};
}

std::string header(const vorn::test::RecordedRequest& request, std::string_view name) {
  for (const auto& [n, v] : request.headers) {
    if (boost::algorithm::iequals(n, name)) return v;
  }
  return "<none>";
}

CommandAnswer ok(std::string json) { return {true, std::move(json)}; }
// `json` is the complete error text. It is an object for service and session errors, but a plain
// JSON string, quotes included, for arguments that could not be read.
CommandAnswer error(std::string json) { return {false, std::move(json)}; }

// Each test scripts replies for a path, invokes commands through the fixture and then reads the
// recorded requests back. What a command sends, under which locks and with which token, is
// therefore seen from the service's side.
class AccountSecurity : public AccountCommandFixture {
 protected:
  AccountSecurity() { vorn::desktop::register_account_security_commands(bodies, services); }

  // All the commands tested here use POST. Replies are given in turn, and the last one goes on
  // serving further requests. Scripting a path again replaces its replies, which the tables of
  // cases below rely on.
  void script(std::string_view path, std::vector<ScriptedReply> replies) {
    home.server.script_sequence("POST", std::string(path), std::move(replies));
  }
  [[nodiscard]] std::vector<std::string> bodies_of(std::string_view path) const {
    std::vector<std::string> found;
    // In the order of arrival, so a repeated request shows up as the second entry.
    for (const auto& request : account_requests(path)) found.push_back(request.body);
    return found;
  }
  // The latest request to `path`.
  [[nodiscard]] vorn::test::RecordedRequest last(std::string_view path) const {
    const auto found = account_requests(path);
    // A value-returning function cannot use ASSERT, so the failure is noted here and a blank
    // request returned. The caller's comparisons then fail too, instead of reading from an empty
    // list.
    EXPECT_FALSE(found.empty()) << path;
    return found.empty() ? vorn::test::RecordedRequest{} : found.back();
  }
  // The runtime's one task thread has run everything posted before: a command
  // started earlier has reached its first wait.
  void settle_runtime() {
    std::promise<void> reached;
    // The task may refer to the local promise because the function waits until it has run. Calling
    // this from the runtime's own thread would block the very thread that has to run the task.
    boost::asio::post(app.runtime(), [&] { reached.set_value(); });
    reached.get_future().wait();
  }
  // The session manager over the same store made anew (nothing loaded), its service at
  // `origin`, in the application's place beside the fixture's daemon client and
  // Supervisor (shared objects are never replaced, so all three are registered anew).
  void restart(const std::string& origin) {
    // Must come first: `home.shared()` below has to hand out the new manager, not the one being
    // replaced.
    home.restart(origin);
    app.objects().clear();
    app.manage(client);
    app.manage(supervisor);
    app.manage<vorn::desktop::session::SessionManager>(home.shared());
  }
};

// Codes lose the whitespace around them, passwords keep theirs. Setup takes no arguments, so a
// stray `code` is ignored and the body is an empty object.
TEST_F(AccountSecurity, two_factor_bodies_trim_the_codes_keep_the_password_and_carry_the_session_token) {
  script(kTotpConfirmPath, {reply(200, R"({"enabled":true,"recovery_codes":[]})")});
  script(kTotpDisablePath, {reply(200, "")});
  script(kTotpSetupPath, {reply(200, R"({"secret":"s","otpauth_url":"u"})")});
  const struct {
    const char* command;
    std::string args;
    std::string_view path;
    std::string body;
  } cases[] = {
      {"cloud_totp_confirm", R"({"code":" 123456\n"})", kTotpConfirmPath, R"({"code":"123456"})"},
      {"cloud_totp_disable", R"({"password":"  pw  ","totp":"\u3000654321\t"})", kTotpDisablePath,
       R"({"password":"  pw  ","totp":"654321"})"},
      {"cloud_totp_setup", R"({"code":"ignored"})", kTotpSetupPath, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_TRUE(invoke(c.command, c.args).ok);
    const auto sent = last(c.path);
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.body, c.body);
    EXPECT_EQ(header(sent, "authorization"), "Bearer " + token());
    EXPECT_EQ(header(sent, "content-type"), "application/json");
  }
  // Both locks must be free again once the commands have answered, or a later command would wait
  // for good.
  EXPECT_FALSE(cycle_lock_held());
  EXPECT_FALSE(home.manager().operations().held());
}

// The columns in the messages count characters from 1. {"secret":"s"} is 14 long and the missing
// field is noticed at its closing brace. A repeated `secret` is noticed at 22, where its second
// key ends, and the stray x after the confirm reply stands at 39. An array is refused at column 0,
// before anything in it is read. The service's status is carried along, 201 included.
TEST_F(AccountSecurity, two_factor_replies_are_read_by_their_records_and_written_in_declared_order) {
  const struct {
    const char* name;
    const char* command;
    std::string args;
    std::string_view path;
    ScriptedReply answer;
    CommandAnswer expected;
  } cases[] = {
      {"setup", "cloud_totp_setup", "{}", kTotpSetupPath, reply(200, R"({"otpauth_url":"u","secret":"s","x":[1]})"),
       ok(R"({"secret":"s","otpauth_url":"u"})")},
      {"setup without otpauth_url", "cloud_totp_setup", "{}", kTotpSetupPath, reply(200, R"({"secret":"s"})"),
       error(R"({"code":"invalid_response","details":null,"message":"/v1/auth/2fa/setup: response is not the )"
             R"x(expected JSON (missing field `otpauth_url` at line 1 column 14)","status":200})x")},
      {"setup with secret twice", "cloud_totp_setup", "{}", kTotpSetupPath,
       reply(200, R"({"secret":"s","secret":"s","otpauth_url":"u"})"),
       error(R"({"code":"invalid_response","details":null,"message":"/v1/auth/2fa/setup: response is not the )"
             R"x(expected JSON (duplicate field `secret` at line 1 column 22)","status":200})x")},
      {"setup answered an array", "cloud_totp_setup", "{}", kTotpSetupPath, reply(201, R"(["s","u"])"),
       error(R"({"code":"invalid_response","details":null,"message":"/v1/auth/2fa/setup: response is not the )"
             R"x(expected JSON (invalid type: sequence, expected struct TotpSetupReply at line 1 column 0)",)x"
             R"("status":201})")},
      {"confirm", "cloud_totp_confirm", R"({"code":"1"})", kTotpConfirmPath,
       reply(200, R"({"recovery_codes":["a","b"],"enabled":true})"),
       ok(R"({"enabled":true,"recovery_codes":["a","b"]})")},
      {"confirm with trailing text", "cloud_totp_confirm", R"({"code":"1"})", kTotpConfirmPath,
       reply(200, R"({"recovery_codes":[],"enabled":false} x)"),
       error(R"({"code":"invalid_response","details":null,"message":"/v1/auth/2fa/confirm: response is not the )"
             R"x(expected JSON (trailing characters at line 1 column 39)","status":200})x")},
      {"disable answered text", "cloud_totp_disable", R"({"password":"p","totp":"1"})", kTotpDisablePath,
       reply(200, "not json"), ok("null")},
      {"disable refused", "cloud_totp_disable", R"({"password":"p","totp":"1"})", kTotpDisablePath,
       reply(400, R"({"error":{"code":"auth.totp_invalid","message":"wrong code"}})"),
       error(R"({"code":"auth.totp_invalid","details":null,"message":"wrong code","status":400})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases share a path, so each scripts its reply right before its command.
    script(c.path, {c.answer});
    EXPECT_EQ(invoke(c.command, c.args), c.expected);
  }
}

// The code has to outlive the first request: after the recovery the repeated body must carry the
// same trimmed text, even though secrets are wiped once they are no longer needed.
TEST_F(AccountSecurity, a_missing_daemon_session_is_recovered_and_the_same_code_sent_again) {
  lock_vault();
  // The daemon starts without a session, so there is something to recover when the service reports
  // it missing.
  start_daemon_without_session();
  script(kTotpConfirmPath,
         {reply(409, std::string(kMissing)), reply(200, R"({"enabled":true,"recovery_codes":["r"]})")});
  EXPECT_EQ(invoke("cloud_totp_confirm", R"({"code":" 777 "})"), ok(R"({"enabled":true,"recovery_codes":["r"]})"));
  // Exactly two bodies: the refused request and its one repetition.
  EXPECT_EQ(bodies_of(kTotpConfirmPath), (std::vector<std::string>{R"({"code":"777"})", R"({"code":"777"})"}));
  EXPECT_FALSE(cycle_lock_held());
}

// A code given as a number is refused while reading the arguments and not turned into text, since
// a number could not keep a leading zero. This happens while still signed in, so the refusal has
// nothing to do with the session.
TEST_F(AccountSecurity, signed_out_or_given_numbers_the_two_factor_commands_send_nothing) {
  const struct {
    const char* command;
    std::string args;
    CommandAnswer expected;
  } refused[] = {
      {"cloud_totp_confirm", R"({"code":123456})",
       error(R"("invalid args `code` for command `cloud_totp_confirm`: )"
             R"(invalid type: integer `123456`, expected a string")")},
      {"cloud_totp_disable", R"({"password":"p","totp":123456})",
       error(R"("invalid args `totp` for command `cloud_totp_disable`: )"
             R"(invalid type: integer `123456`, expected a string")")},
  };
  for (const auto& c : refused) EXPECT_EQ(invoke(c.command, c.args), c.expected) << c.command;
  sign_out_session();
  EXPECT_EQ(invoke("cloud_totp_setup"), error(kSignedOut));
  EXPECT_EQ(invoke("cloud_totp_confirm", R"({"code":"1"})"), error(kSignedOut));
  EXPECT_EQ(invoke("cloud_totp_disable", R"({"password":"p","totp":"1"})"), error(kSignedOut));
  // Covers both halves of the test: neither the refused arguments nor the signed-out calls reached
  // the service.
  EXPECT_TRUE(home.server.requests().empty());
}

// The e-mail and the code are trimmed, the new password is not. A blank e-mail is still sent, as
// an empty text, and judging it is left to the service. The argument `newPassword` goes out as
// `new_password`.
TEST_F(AccountSecurity, password_commands_send_trimmed_texts_without_a_bearer_and_pass_the_answer_on) {
  script(kForgotPasswordPath, {reply(204, "")});
  script(kResetPasswordPath, {reply(204, "")});
  EXPECT_EQ(invoke("cloud_forgot_password", R"({"email":" a@b.example\r\n"})"), ok("null"));
  EXPECT_EQ(invoke("cloud_forgot_password", R"({"email":"  "})"), ok("null"));
  EXPECT_EQ(invoke("cloud_reset_password", R"({"newPassword":"pw ","email":"a@b.example","code":" 42 "})"), ok("null"));
  EXPECT_EQ(bodies_of(kForgotPasswordPath),
            (std::vector<std::string>{R"({"email":"a@b.example"})", R"({"email":""})"}));
  EXPECT_EQ(bodies_of(kResetPasswordPath),
            (std::vector<std::string>{R"({"code":"42","email":"a@b.example","new_password":"pw "})"}));
  // A session is installed during these calls, so the missing header shows that the commands leave
  // its token out on purpose.
  for (const auto& request : home.server.requests()) EXPECT_EQ(header(request, "authorization"), "<none>");

  // Both commands must hand the service's own code, message and status to the caller.
  const std::string refusal = R"({"error":{"code":"auth.reset_invalid","message":"bad code"}})";
  script(kForgotPasswordPath, {reply(400, refusal)});
  script(kResetPasswordPath, {reply(400, refusal)});
  const auto refused = error(R"({"code":"auth.reset_invalid","details":null,"message":"bad code","status":400})");
  EXPECT_EQ(invoke("cloud_forgot_password", R"({"email":"a"})"), refused);
  EXPECT_EQ(invoke("cloud_reset_password", R"({"email":"a","code":"c","newPassword":"n"})"), refused);
}

// Resetting a password has to work for someone who cannot sign in, so these commands depend on
// neither the session nor its locks.
TEST_F(AccountSecurity, password_commands_send_signed_out_under_held_locks_and_with_a_sign_out_owed) {
  script(kForgotPasswordPath, {reply(204, "")});
  script(kResetPasswordPath, {reply(204, "")});
  // Run once for each state. Under held locks, returning at all is the main check, because a
  // command that waited for them would never answer.
  const auto both = [&](const char* when) {
    SCOPED_TRACE(when);
    const std::size_t before = home.server.requests().size();
    EXPECT_EQ(invoke("cloud_forgot_password", R"({"email":"a"})"), ok("null"));
    EXPECT_EQ(invoke("cloud_reset_password", R"({"email":"a","code":"c","newPassword":"n"})"), ok("null"));
    // A difference, since the record grows over the three rounds: one request for each command.
    EXPECT_EQ(home.server.requests().size() - before, 2U);
  };
  {
    auto cycle = take_cycle_lock();
    // Taken after the cycle lock, the same order in which the commands take the two.
    auto operations = run(home.manager().operations().lock());
    both("cycle_lock and operations held");
  }
  // The state lock is held for this statement only. Keeping the handle in a variable would leave
  // the state locked while the commands run.
  home.manager().lock_state()->signout_requested = true;
  both("a sign-out requested");
  // Cleared again so the next round tests being signed out by itself.
  home.manager().lock_state()->signout_requested = false;
  sign_out_session();
  both("signed out");
}

// Only the e-mail is trimmed, and its capitals stay. The password and the `turnstileToken` text go
// out with their spaces.
TEST_F(AccountSecurity, sign_up_sends_the_device_record_without_a_bearer) {
  script(kSignupPath, {reply(201, R"({"verify_required":true,"user_id":"u1"})")});
  EXPECT_EQ(invoke("cloud_signup", R"({"email":" New@Example.com\n","password":" p w ","turnstileToken":" t "})"),
            ok(R"({"user_id":"u1","verify_required":true})"));
  // Asked for after the command has run, so the comparison below shows that the request carried
  // the identity which the manager goes on using, and not one made for a single call.
  const auto& loaded = vorn::desktop::device::ensure_device_identity(home.manager())->get();
  const auto sent = last(kSignupPath);
  // The body is compared as a whole, which also fixes the order of the members and shows that
  // nothing else about the device is sent. Both public keys are written as padded base64.
  EXPECT_EQ(sent.body, R"({"email":"New@Example.com","password":" p w ","turnstile_token":" t ",)"
                       R"("device":{"device_id":")" +
                           loaded.device_id + R"(","sign_pub":")" +
                           vorn::desktop::device::base64_padded(loaded.keys.sign_public()) + R"(","kx_pub":")" +
                           vorn::desktop::device::base64_padded(*loaded.keys.kx_public()) + R"(","hw_hash":")" +
                           loaded.hw_hash + R"(","platform":"linux","app_version":"0.3.21","kx_guard":true}})");
  EXPECT_EQ(header(sent, "authorization"), "<none>");
  EXPECT_EQ(header(sent, "user-agent"), "VornDesktop/0.3.21 (linux)");
  EXPECT_EQ(header(sent, "content-type"), "application/json");
  EXPECT_EQ(header(sent, "accept"), "application/json");
}

// The service's `details` are passed on with their members sorted, so b, a becomes a, b. A failure
// whose body is not JSON gets a code made from its status, http_502, and a message naming the
// path. In {"user_id":"u1"} the missing field is noticed at the closing brace, column 16.
TEST_F(AccountSecurity, sign_up_answers_pass_the_service_on) {
  const std::string args = R"({"email":"e","password":"p","turnstileToken":"t"})";
  const struct {
    const char* name;
    ScriptedReply answer;
    CommandAnswer expected;
  } cases[] = {
      {"without verify_required", reply(200, R"({"user_id":"u1"})"),
       error(R"({"code":"invalid_response","details":null,"message":"/v1/auth/signup: response is not the expected )"
             R"x(JSON (missing field `verify_required` at line 1 column 16)","status":200})x")},
      {"taken", reply(409, R"({"error":{"code":"auth.email_taken","message":"taken","details":{"b":1,"a":2}}})"),
       error(R"({"code":"auth.email_taken","details":{"a":2,"b":1},"message":"taken","status":409})")},
      {"not json", reply(502, "oops"),
       error(R"({"code":"http_502","details":null,"message":"/v1/auth/signup answered 502","status":502})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(kSignupPath, {c.answer});
    EXPECT_EQ(invoke("cloud_signup", args), c.expected);
  }
  // An origin where nothing listens, so the connection itself fails. With no HTTP answer there is
  // no status to report, and the error carries 0 and names the origin.
  const std::string nowhere = vorn::desktop::cloud::test::closed_origin();
  restart(nowhere);
  EXPECT_EQ(invoke("cloud_signup", args),
            error(R"({"code":"network","details":null,"message":")" + nowhere + R"(: connection failed","status":0})"));
}

// Sign-up needs `operations` but not the cycle lock, which the test therefore keeps to the end. It
// signs nobody in, so the session file must not change and no session event may appear.
TEST_F(AccountSecurity, sign_up_waits_for_operations_and_touches_no_session_state) {
  script(kSignupPath, {reply(201, R"({"user_id":"u1","verify_required":false})")});
  const fs::path session_file = home.store() / "session.bin";
  const std::string stored = read_text(session_file);
  // The device record's making removes the never-registered marker: still there, it
  // was not made.
  const fs::path marker = home.store() / vorn::desktop::device::kNeverRegisteredFileName;
  write_text(marker, "");
  const auto cycle = take_cycle_lock();  // sign-up never waits for it
  // Declared outside the block so it outlives the lock in there: the answer can arrive only after
  // that block has ended.
  std::future<CommandAnswer> answer;
  {
    auto operations = run(home.manager().operations().lock());
    answer = start("cloud_signup", R"({"email":"e","password":"p","turnstileToken":"t"})");
    // One pass covers only what was queued before it, and a step may queue another. Repeating it
    // gives a sign-up that did not wait the chance to show itself.
    for (int i = 0; i < 3; ++i) settle_runtime();
    // A zero timeout only asks whether the answer is there, without waiting for it.
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_TRUE(account_requests(kSignupPath).empty());
  }
  EXPECT_EQ(answer.get(), ok(R"({"user_id":"u1","verify_required":false})"));
  // The marker was still there while the lock was held and is gone now, so the device record is
  // made under `operations` and not before.
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(read_text(session_file), stored);
  for (const std::string& event : events()) EXPECT_NE(event, "session:changed");
  EXPECT_FALSE(home.manager().operations().held());
}

// A damaged saved id is an error and is not silently replaced by a new one. The error has status 0
// because the service is never asked.
TEST_F(AccountSecurity, sign_up_with_a_damaged_saved_device_id_sends_nothing) {
  script(kSignupPath, {reply(201, R"({"user_id":"u1","verify_required":false})")});
  const unsigned char not_a_pin[] = {'{', '}'};
  // An assertion, because without the damaged file the rest would test an ordinary sign-up.
  ASSERT_TRUE(vorn::desktop::device::write_secret_store_file(home.manager().secret_store(), "identity.bin", not_a_pin));
  // The new manager has nothing loaded, so the identity has to come from the damaged file and not
  // from memory.
  restart(home.server.origin());
  EXPECT_EQ(invoke("cloud_signup", R"({"email":"e","password":"p","turnstileToken":"t"})"),
            error(R"({"code":"device.pin_damaged","details":null,"message":"the saved device id cannot be used: it is )"
                  R"(damaged","status":0})"));
  EXPECT_TRUE(account_requests(kSignupPath).empty());
  // The failure comes while preparing the device record, and `operations` must be released on that
  // way out too.
  EXPECT_FALSE(home.manager().operations().held());
}

TEST_F(AccountSecurity, every_secret_sent_or_received_is_wiped) {
  // Created before anything else, so the blocks released by every command below are watched.
  const vorn::test::ReleaseAudit audit;
  script(kTotpSetupPath, {reply(200, R"({"secret":"SHAREDSECRET","otpauth_url":"otpauth://ADDRESS"})")});
  script(kTotpConfirmPath, {reply(200, R"({"enabled":true,"recovery_codes":["RECOVERYONE","RECOVERYTWO"]})")});
  script(kTotpDisablePath, {reply(204, "")});
  script(kResetPasswordPath, {reply(204, "")});
  script(kSignupPath, {reply(201, R"({"user_id":"u1","verify_required":true})")});
  EXPECT_TRUE(invoke("cloud_totp_setup").ok);
  EXPECT_TRUE(invoke("cloud_totp_confirm", R"({"code":"CONFIRMCODE"})").ok);
  EXPECT_TRUE(invoke("cloud_totp_disable", R"({"password":"DISABLEPASS","totp":"DISABLECODE"})").ok);
  EXPECT_TRUE(invoke("cloud_reset_password", R"({"email":"e","code":"RESETCODE","newPassword":"NEWPASS"})").ok);
  EXPECT_TRUE(invoke("cloud_signup", R"({"email":"e","password":"SIGNUPPASS","turnstileToken":"BOTTOKEN"})").ok);
  // The first four texts arrive in replies and the others leave in requests, so both directions
  // are covered. Each text is distinct, which lets a failure name the one secret that was left
  // behind.
  for (const std::string_view secret : {"SHAREDSECRET", "otpauth://ADDRESS", "RECOVERYONE", "RECOVERYTWO",
                                        "CONFIRMCODE", "DISABLEPASS", "DISABLECODE", "RESETCODE", "NEWPASS",
                                        "SIGNUPPASS", "BOTTOKEN"}) {
    const auto [count, zeros] = vorn::test::ReleaseAudit::holding(secret);
    // Without a release that held the secret the next check would prove nothing, so at least one
    // is required.
    EXPECT_GT(count, 0U) << secret;
    EXPECT_TRUE(zeros) << secret;
  }
}

}  // namespace
