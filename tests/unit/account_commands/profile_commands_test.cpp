// `cloud_me` and `cloud_set_locale` through the real dispatcher, against the
// account-service stand-in: the reply's reading and writing, the adoption of the
// reported e-mail and user id into the stored session, the locale's body; and the
// account commands' frame once per command.

#include <string>
#include <vector>

#include "account_commands.hpp"
#include "secret_releases.hpp"
#include "session/record_checks.hpp"

namespace {

namespace fixture = vorn::desktop::test;
using vorn::test::ScriptedReply;

constexpr std::string_view kMe = "/v1/me";
constexpr std::string_view kInvalidPrefix = "/v1/me: response is not the expected JSON (";
// The short error shape, with the code directly as the text of "error". It has to start a recovery
// just as the nested shape would.
constexpr std::string_view kMissing = R"({"error":"workspace.daemon_session_missing"})";

constexpr std::string_view kDevice =
    R"({"device_id":"D1","platform":"linux","app_version":"0.3.21","first_seen":"f","last_seen":"l"})";
// The optional members missing from the reply appear in the answer as nulls, after the required
// ones.
constexpr std::string_view kDeviceWritten =
    R"({"device_id":"D1","platform":"linux","app_version":"0.3.21","first_seen":"f","last_seen":"l",)"
    R"("free_workspace_id":null,"hw_hash":null})";

std::string user_body(std::string_view id = fixture::kSessionAccountId,
                      std::string_view email = fixture::kSessionEmail, std::string_view extra = "") {
  return R"({"id":)" + vorn::json::quote_text(id) + R"(,"email":)" + vorn::json::quote_text(email) +
         R"(,"email_verified":true,"totp_enabled":false,"created_at":"c")" + std::string(extra) + "}";
}
// What the command must write for `user_body` with the same arguments: `last_login_at` and
// `locale`, which the reply leaves out, come back as nulls.
std::string user_written(std::string_view id = fixture::kSessionAccountId,
                         std::string_view email = fixture::kSessionEmail) {
  return R"({"id":)" + vorn::json::quote_text(id) + R"(,"email":)" + vorn::json::quote_text(email) +
         R"(,"email_verified":true,"totp_enabled":false,"created_at":"c","last_login_at":null,"locale":null})";
}
// A reply of GET "/v1/me" with `workspaces` (a member text or empty) and `rest`.
std::string me_body(const std::string& user, std::string_view workspaces = "", std::string_view rest = "") {
  // `workspaces` is a whole member without a comma, which is added here, whereas `rest` follows
  // the device directly and must start with its own comma.
  return R"({"user":)" + user + (workspaces.empty() ? "" : "," + std::string(workspaces)) + R"(,"device":)" +
         std::string(kDevice) + std::string(rest) + "}";
}
// The defaults are the answer to a reply with neither member: missing workspaces are written as an
// empty list and missing recovery codes as 0, not as null.
std::string me_written(const std::string& user, std::string_view workspaces = "[]", std::string_view left = "0") {
  return R"({"user":)" + user + R"(,"workspaces":)" + std::string(workspaces) + R"(,"device":)" +
         std::string(kDeviceWritten) + R"(,"recovery_codes_left":)" + std::string(left) + "}";
}
// Only the two required members. `extra` starts with a comma, as in ,"seats":-1.
std::string workspace(std::string_view extra) { return R"({"id":"w1","name":"Blue")" + std::string(extra) + "}"; }
// All ten members are written each time, and whatever the reply left out is null.
std::string workspace_written(std::string_view plan = "null", std::string_view seats = "null") {
  return R"({"id":"w1","name":"Blue","role":null,"status":null,"plan":)" + std::string(plan) + R"(,"seats":)" +
         std::string(seats) + R"(,"seats_extra":null,"period_end":null,"grace_until":null,"created_at":null})";
}

// Most tests script a reply for "/v1/me", invoke one command and compare its answer. The adoption
// tests then also compare the session in memory with the one in the store, and count the published
// changes.
class ProfileCommands : public AccountCommands {
 protected:
  // The answer's code and status, after checking the rest of an "invalid_response".
  static std::string invalid_status(const CommandAnswer& got) {
    // Mismatches come back as text instead of failing here, so the caller's comparison prints what
    // was wrong, for example "details" followed by the whole error. A proper error gives its code
    // and status, such as "invalid_response 200".
    const auto error = vorn::json::parse_json_value(got.json);
    // The order matters: the members are looked up only once the answer is known to be a failure
    // that parsed.
    if (got.ok || !error || !error->find("code") || !error->find("message")->as_text()) return "not an error";
    if (!error->find("message")->as_text()->starts_with(kInvalidPrefix)) return "message " + got.json;
    if (vorn::json::to_compact_text(*error->find("details")) != "null") return "details " + got.json;
    return *error->find("code")->as_text() + " " + vorn::json::to_compact_text(*error->find("status"));
  }
  // A consistent browser session of the fixture account in W.
  void use_native_session() { home.install(home.session()); }
  [[nodiscard]] vorn::desktop::cloud::SessionFile in_memory() {
    // The handle from `lock_state()` lives until the end of this statement, so the session is
    // copied while the state is still locked, and the caller gets a value of its own.
    return *home.manager().lock_state()->session;
  }
};

// Absent and null are not the same thing here. A workspace's plan may be either, but `workspaces`
// and `recovery_codes_left` may only be absent, and the device may not be null. Trailing
// whitespace is accepted and other trailing text is not. A known member given twice is refused
// even when both values agree.
TEST_F(ProfileCommands, the_me_reply_is_read_and_written_by_its_rules) {
  const std::string u = user_written();
  struct Case {
    const char* name;
    std::string body;
    std::string written;  // empty: "invalid_response" with status 200
  };
  const std::vector<Case> cases = {
      {"no workspaces, no recovery codes", me_body(user_body()) + " \t\r\n", me_written(u)},
      {"a null plan", me_body(user_body(), R"("workspaces":[)" + workspace(R"(,"plan":null)") + "]"),
       me_written(u, "[" + workspace_written() + "]")},
      {"no plan", me_body(user_body(), R"("workspaces":[)" + workspace("") + "]"),
       me_written(u, "[" + workspace_written() + "]")},
      {"negative seats", me_body(user_body(), R"("workspaces":[)" + workspace(R"(,"seats":-1)") + "]"),
       me_written(u, "[" + workspace_written("null", "-1") + "]")},
      {"an unknown member", me_body(user_body("u-1", "e", R"(,"x":{"a":1,"a":[2]})")),
       me_written(user_written("u-1", "e"))},
      {"a null device", R"({"user":)" + user_body() + R"(,"device":null})", ""},
      {"null workspaces", me_body(user_body(), R"("workspaces":null)"), ""},
      {"null recovery codes", me_body(user_body(), "", R"(,"recovery_codes_left":null)"), ""},
      {"the e-mail twice", me_body(user_body(fixture::kSessionAccountId, "a@b.c", R"(,"email":"a@b.c")")), ""},
      {"fractional seats", me_body(user_body(), R"("workspaces":[)" + workspace(R"(,"seats":1.5)") + "]"), ""},
      {"a null plan id", me_body(user_body(), R"("workspaces":[)" + workspace(R"(,"plan":{"id":null,"name":"n","profiles":1,"seats":1})") + "]"), ""},
      {"no user", R"({"device":)" + std::string(kDevice) + "}", ""},
      {"text after the reply", me_body(user_body()) + "x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer("GET", kMe, 200, c.body);
    const CommandAnswer got = invoke("cloud_me");
    if (c.written.empty()) {
      EXPECT_EQ(invalid_status(got), "invalid_response 200");
    } else {
      EXPECT_EQ(got, (CommandAnswer{true, c.written}));
    }
  }
  // Only the first request is looked at, since all the cases run under the same session.
  EXPECT_EQ(authorization_of(account_requests(kMe).at(0)), "Bearer " + token());
}

// In the reply the members of every object stand in exactly the reverse of the declared order, so
// any order carried over would show. Arrays are different: the features stay "sync", "api" as
// sent. The quotes in the workspace name must be escaped again on writing.
TEST_F(ProfileCommands, the_answer_keeps_the_declared_order_whatever_the_service_sent) {
  const std::string body =
      R"({"recovery_codes_left":7,)"
      R"("device":{"hw_hash":"h","free_workspace_id":"w1","last_seen":"l","first_seen":"f","app_version":"1",)"
      R"("platform":"windows","device_id":"D9"},)"
      R"("workspaces":[{"created_at":"wc","grace_until":"g","period_end":"p","seats_extra":2,"seats":5,)"
      R"("plan":{"features":["sync","api"],"seats":10,"profiles":100,"name":"Pro","id":"pro"},)"
      R"("status":"active","role":"owner","name":"Blue \"1\"","id":"w1"}],)"
      R"("user":{"locale":"de","last_login_at":"ll","created_at":"c","totp_enabled":true,"email_verified":false,)"
      R"("email":"ann@example.com","id":")" + std::string(fixture::kSessionAccountId) + R"("}})";
  answer("GET", kMe, 200, body);
  EXPECT_EQ(invoke("cloud_me"),
            (CommandAnswer{true,
                           R"({"user":{"id":")" + std::string(fixture::kSessionAccountId) +
                               R"(","email":"ann@example.com","email_verified":false,"totp_enabled":true,)"
                               R"("created_at":"c","last_login_at":"ll","locale":"de"},)"
                               R"("workspaces":[{"id":"w1","name":"Blue \"1\"","role":"owner","status":"active",)"
                               R"("plan":{"id":"pro","name":"Pro","profiles":100,"seats":10,"features":["sync","api"]},)"
                               R"("seats":5,"seats_extra":2,"period_end":"p","grace_until":"g","created_at":"wc"}],)"
                               R"("device":{"device_id":"D9","platform":"windows","app_version":"1","first_seen":"f",)"
                               R"("last_seen":"l","free_workspace_id":"w1","hw_hash":"h"},"recovery_codes_left":7})"}));
}

// A password session takes over the reported e-mail without judging it, even when it is empty or
// no address. The id is taken only in canonical form. The cases build on each other: the first id
// is stored, and the later two must leave it in place.
TEST_F(ProfileCommands, a_password_session_adopts_the_reported_email_and_a_canonical_id) {
  struct Case {
    const char* name;
    std::string id;
    std::string email;
    std::string principal;  // expected after
  };
  const std::string adopted = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  // The refused ids end in 4f and the adopted one in 4d, so a wrongly adopted id would be noticed,
  // even after lowering its case. The version is the first digit of the third group: 4 in 4a6b, 6
  // in 6a6b.
  const std::vector<Case> cases = {
      {"the empty e-mail and a version 4 id", adopted, "", adopted},
      {"the id in upper case", "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4F", "x", adopted},
      {"version 6", "0a1b2c3d-4e5f-6a6b-8c7d-9e0f1a2b3c4f", "not an e-mail", adopted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Events pile up over the cases. Each case must add exactly one, including those where only
    // the e-mail changes.
    const std::size_t before = changes();
    answer("GET", kMe, 200, me_body(user_body(c.id, c.email)));
    // The answer repeats the id as the service sent it, even when the session does not take it
    // over.
    EXPECT_EQ(invoke("cloud_me"), (CommandAnswer{true, me_written(user_written(c.id, c.email))}));
    const auto stored = home.stored();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->email, c.email);
    EXPECT_EQ(stored->principal_user_id, c.principal);
    EXPECT_EQ(in_memory(), *stored);
    EXPECT_EQ(changes(), before + 1);
    // The timeline holds events and answers together, so the last two entries show their order: a
    // listener hears of the change before the caller gets the answer.
    const auto names = timeline_names();
    EXPECT_EQ(names.back(), "answer cloud_me");
    EXPECT_EQ(names[names.size() - 2], "session:changed") << "published before the answer";
  }
}

// A native session is tied to the account in its grant, so a reply for another id is an error and
// not an adoption. The e-mail in that reply is dropped with it.
TEST_F(ProfileCommands, a_native_session_of_another_account_fails_and_keeps_everything) {
  use_native_session();
  // The stored session's raw bytes are compared later, so even rewriting the same content in
  // another form would count as a change.
  const std::string bytes = home.bytes();
  answer("GET", kMe, 200, me_body(user_body("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "new@example.com")));
  EXPECT_EQ(invoke("cloud_me"),
            (CommandAnswer{false, error_json("auth.native.unavailable", "Native session recovery is required.", 503)}));
  EXPECT_EQ(home.bytes(), bytes);
  EXPECT_EQ(changes(), 0U);
}

// A native session holds the e-mail twice, once beside the grant and once inside it. Both must
// change together, or the session would no longer be consistent.
TEST_F(ProfileCommands, a_native_session_changes_both_emails_and_wipes_the_old_one) {
  use_native_session();
  // Taken before the command replaces the e-mail. Afterwards it serves only as an address to look
  // up in the release log and is never read through.
  const unsigned char* old_email = home.manager().lock_state()->session->native->grant.account.email.bytes().data();
  answer("GET", kMe, 200, me_body(user_body(fixture::kSessionAccountId, "new@example.com")));
  vorn::test::ReleaseLog releases;
  EXPECT_TRUE(invoke("cloud_me").ok);
  EXPECT_TRUE(vorn::test::ReleaseLog::wiped(old_email));
  const auto stored = home.stored();
  ASSERT_TRUE(stored && stored->native);
  EXPECT_EQ(stored->email, "new@example.com");
  EXPECT_EQ(stored->native->grant.account.email.view(), "new@example.com");
  EXPECT_TRUE(vorn::desktop::session::session_file_consistent(*stored));
  EXPECT_EQ(in_memory(), *stored);
  EXPECT_EQ(changes(), 1U);
}

// "@example.com" has 12 characters, so 243 letters before it make 255. The other e-mail has no
// "@". The command still succeeds for both, and only the adoption is left out, which keeps the
// stored session loadable.
TEST_F(ProfileCommands, a_native_session_keeps_both_emails_for_one_the_rule_refuses) {
  const std::string long_email = std::string(243, 'a') + "@example.com";  // 255 characters
  ASSERT_EQ(long_email.size(), 255U);
  for (const std::string& email : {long_email, std::string("no-at-sign.example.com")}) {
    SCOPED_TRACE(email.substr(0, 12));
    use_native_session();
    answer("GET", kMe, 200, me_body(user_body(fixture::kSessionAccountId, email)));
    EXPECT_TRUE(invoke("cloud_me").ok);
    const auto stored = home.stored();
    ASSERT_TRUE(stored && stored->native);
    EXPECT_EQ(stored->email, fixture::kSessionEmail);
    EXPECT_EQ(stored->native->grant.account.email.view(), fixture::kSessionEmail);

    // The next start loads the session and its refresh is not refused.
    home.restart(home.server.origin());
    // Fetched only after the restart, because the restart makes a new manager.
    auto& loaded = home.manager();
    EXPECT_TRUE(loaded.is_signed_in());
    EXPECT_FALSE(loaded.lock_state()->session_unreadable);
    // The refresh needs a grant to receive, so the answer is scripted before it is asked for.
    home.script(home.granting({}));
    EXPECT_TRUE(home.refresh());
  }
}

// The adoption happens in memory first. When writing the session fails, the failure is logged, the
// new e-mail stays in memory, and the caller still gets the profile.
TEST_F(ProfileCommands, a_failed_store_after_the_adoption_still_answers) {
  answer("GET", kMe, 200, me_body(user_body(fixture::kSessionAccountId, "new@example.com")));
  home.ops->fail_only = "session";
  home.ops->fail_write = "disk full";
  EXPECT_EQ(invoke("cloud_me"), (CommandAnswer{true, me_written(user_written(fixture::kSessionAccountId, "new@example.com"))}));
  EXPECT_TRUE(logged_containing("cannot persist the cloud session: "));
  EXPECT_EQ(in_memory().email, "new@example.com");
}

// A missing locale and an explicit null are sent alike, as a null member and never as an empty
// body. A given text goes out untrimmed.
TEST_F(ProfileCommands, the_locale_is_sent_as_given) {
  struct Case {
    const char* name;
    std::string args;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no locale", "{}", R"({"locale":null})"},
      {"null", R"({"locale":null})", R"({"locale":null})"},
      {"spaces kept", R"({"locale":" de "})", R"({"locale":" de "})"},
  };
  // One scripted reply serves all three requests. The service answers with a user record, which
  // the command reads but does not pass on: its own answer is null.
  answer("PATCH", kMe, 200, user_body());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(invoke("cloud_set_locale", c.args), (CommandAnswer{true, "null"}));
    const auto sent = account_requests(kMe);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().method, "PATCH");
    EXPECT_EQ(sent.back().body, c.body);
    EXPECT_EQ(authorization_of(sent.back()), "Bearer " + token());
  }
  EXPECT_EQ(changes(), 0U);
}

// Success depends on the body as well as the status. An object without the user's members is
// refused, and so is an empty 204, whose status is kept in the error.
TEST_F(ProfileCommands, unreadable_success_replies_are_invalid_responses) {
  answer("PATCH", kMe, 200, "{}");
  EXPECT_EQ(invalid_status(invoke("cloud_set_locale", R"({"locale":"de"})")), "invalid_response 200");
  answer("PATCH", kMe, 204, "");
  EXPECT_EQ(invalid_status(invoke("cloud_set_locale", R"({"locale":"de"})")), "invalid_response 204");
  answer("GET", kMe, 204, "");
  EXPECT_EQ(invalid_status(invoke("cloud_me")), "invalid_response 204");
  EXPECT_EQ(changes(), 0U);
}

// The frame once per command: a missing daemon session recovered once, then the
// request repeated; signed out, nothing sent.
TEST_F(ProfileCommands, each_command_runs_in_the_account_frame) {
  struct Case {
    const char* command;
    std::string args;
    const char* method;
    std::string path;
    std::string success;
    std::string answer;
  };
  // The success bodies differ in what they must hold: removal accepts an empty one, while the
  // other three are parsed.
  const std::vector<Case> cases = {
      {"cloud_devices", "{}", "GET", "/v1/devices", R"({"devices":[],"max_devices":4})",
       R"({"devices":[],"max_devices":4})"},
      {"cloud_remove_device", R"({"deviceId":"D1"})", "DELETE", "/v1/devices/D1", "", "null"},
      {"cloud_me", "{}", "GET", "/v1/me", me_body(user_body()), me_written(user_written())},
      {"cloud_set_locale", R"({"locale":"de"})", "PATCH", "/v1/me", user_body(), "null"},
  };
  // The daemon holds W's session once one is delivered to it; the vault refuses
  // automatic loading, so no key is sent.
  lock_vault();
  start_daemon_without_session();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // Each command meets its own 409, so the later ones must recover too, although the first has
    // already delivered a session to the daemon.
    answer_in_turn(c.method, c.path, {reply(409, std::string(kMissing)), reply(200, c.success)});
    EXPECT_EQ(invoke(c.command, c.args), (CommandAnswer{true, c.answer}));
    // The refused request and one repetition. A second recovery round would make it three.
    EXPECT_EQ(account_count(c.method, c.path), 2U);
    EXPECT_FALSE(cycle_lock_held());
  }
  sign_out_session();
  // Counted after the sign-out, so nothing that the sign-out itself sends can affect the
  // comparison.
  const std::size_t before = home.server.requests().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " signed out");
    EXPECT_EQ(invoke(c.command, c.args), (CommandAnswer{false, signed_out()}));
  }
  EXPECT_EQ(home.server.requests().size(), before);
}

}  // namespace
