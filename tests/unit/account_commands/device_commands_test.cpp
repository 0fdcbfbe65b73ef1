// `cloud_devices` and `cloud_remove_device` through the real dispatcher, against
// the account-service stand-in (every request recorded), a password session of the
// fixture account in W unless a test signs it out.

#include <future>
#include <string>
#include <vector>

#include "account_commands.hpp"
#include "secret_releases.hpp"

namespace {

using vorn::test::ScriptedReply;

constexpr std::string_view kDevices = "/v1/devices";
// The nested error shape, with code and message inside an object. The message "m" has to come back
// unchanged in the command's error.
constexpr std::string_view kMissing = R"({"error":{"code":"workspace.daemon_session_missing","message":"m"}})";
// Ends at the opening bracket because the parser's own wording follows there, and these tests
// leave that wording open.
constexpr std::string_view kInvalidPrefix = "/v1/devices: response is not the expected JSON (";

// A device without hw_hash and free_workspace_id, its keys out of declared order.
constexpr std::string_view kDevice =
    R"({"last_seen":"2024-02-01T00:00:00Z","device_id":"D1","platform":"linux","first_seen":"2024-01-01T00:00:00Z",)"
    R"("app_version":"0.3.21"})";
// The same device as the command must write it: members in declared order, and the two that the
// service left out written as explicit nulls.
constexpr std::string_view kDeviceWritten =
    R"({"device_id":"D1","platform":"linux","app_version":"0.3.21","first_seen":"2024-01-01T00:00:00Z",)"
    R"("last_seen":"2024-02-01T00:00:00Z","free_workspace_id":null,"hw_hash":null})";

// `max_devices` is pasted in as raw text so a case can pass forms that no integer argument could
// carry, such as 2.5 or 1e3. The stray spaces and the final newline also show that whitespace
// around the members is accepted.
std::string list_body(std::string_view max_devices) {
  return R"({ "max_devices" : )" + std::string(max_devices) + R"(, "devices": [)" + std::string(kDevice) + "] }\n";
}

// Adds nothing to the fixture. It only gives these tests a suite name of their own.
class DeviceCommands : public AccountCommands {};

// The id has to stay one path segment, so "/" becomes %2F. The rest follows form encoding: a space
// becomes "+", "~" becomes %7E, and the two UTF-8 bytes of "é" become %C3%A9, while letters,
// digits and ".", "_", "-", "*" stay as they are.
TEST_F(DeviceCommands, the_device_id_is_form_encoded_into_the_path) {
  struct Case {
    std::string id;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"a b/c", "/v1/devices/a+b%2Fc"},
      {"ABCDEFGHJKMNPQRSTVWXYZ2345", "/v1/devices/ABCDEFGHJKMNPQRSTVWXYZ2345"},
      {"x.y_z-*~\xC3\xA9", "/v1/devices/x.y_z-*%7E%C3%A9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    answer("DELETE", c.path, 204, "");
    EXPECT_EQ(invoke("cloud_remove_device", R"({"deviceId":)" + vorn::json::quote_text(c.id) + "}"),
              (CommandAnswer{true, "null"}));
    // Looking the request up by the expected path is what checks the encoding: an id spelled any
    // other way would leave this list empty.
    const auto sent = account_requests(c.path);
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].method, "DELETE");
    EXPECT_EQ(sent[0].body, "");
    EXPECT_EQ(authorization_of(sent[0]), "Bearer " + token());
  }
}

// Form encoding leaves dots alone, so "." and ".." would reach the path as relative segments and
// the empty id would leave only the collection's path. None of them addresses one device, hence
// the refusal before anything is sent.
TEST_F(DeviceCommands, ids_that_name_no_single_device_are_refused_before_anything) {
  const std::string refused = error_json("validation_failed", "device_id must name a single device", 400);
  // Removal normally takes this lock. With the test holding it, a command that checked the id only
  // after locking would never answer and `invoke` would not return.
  auto cycle = take_cycle_lock();
  // The refusal is the same in both states, which shows that the id is checked before the session
  // is looked at.
  for (const bool signed_in : {true, false}) {
    if (!signed_in) sign_out_session();
    for (const char* id : {"", ".", ".."}) {
      SCOPED_TRACE(std::string(signed_in ? "signed in, " : "signed out, ") + "\"" + id + "\"");
      const std::string args = R"({"deviceId":)" + vorn::json::quote_text(id) + R"(,"manageToken":"t"})";
      EXPECT_EQ(invoke("cloud_remove_device", args), (CommandAnswer{false, refused})) << "answered with the lock held";
    }
  }
  EXPECT_TRUE(home.server.requests().empty());
}

// A manage token replaces the session's token, so the list works signed out. Any text counts as a
// token, even the empty one, while a missing member and an explicit null both mean "no token" and
// fall back to the session, which is absent here.
TEST_F(DeviceCommands, a_manage_token_lists_the_devices_without_a_session) {
  sign_out_session();
  answer("GET", kDevices, 200, list_body("3"));
  struct Case {
    const char* name;
    std::string args;
    std::string authorization;
  };
  const std::vector<Case> cases = {
      {"a token", R"({"manageToken":"manage-1"})", "Bearer manage-1"},
      // The receiver drops the field value's trailing space.
      {"the empty text", R"({"manageToken":""})", "Bearer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = account_requests(kDevices).size();
    EXPECT_EQ(invoke("cloud_devices", c.args),
              (CommandAnswer{true, R"({"devices":[)" + std::string(kDeviceWritten) + R"(],"max_devices":3})"}));
    const auto sent = account_requests(kDevices);
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().method, "GET");
    EXPECT_EQ(authorization_of(sent.back()), c.authorization);
  }
  for (const char* args : {"{}", R"({"manageToken":null})"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(invoke("cloud_devices", args), (CommandAnswer{false, signed_out()}));
  }
  // One request for each of the two token cases. The two calls without a token added none.
  EXPECT_EQ(account_requests(kDevices).size(), 2U);
}

TEST_F(DeviceCommands, a_manage_token_failure_is_final_and_needs_no_operations_lock) {
  start_daemon(licence());
  script_mint();
  // The first reply carries the code that starts a recovery for session requests. The second would
  // make a repeated request succeed, so getting the 403 back shows that nothing was repeated.
  answer_in_turn("GET", kDevices, {reply(403, std::string(kMissing)), reply(200, list_body("1"))});
  // Held throughout the call: had listing with a manage token waited for `operations`, `invoke`
  // would not return.
  auto operations = take_operations();
  EXPECT_EQ(invoke("cloud_devices", R"({"manageToken":"manage-1"})"),
            (CommandAnswer{false, R"({"code":"workspace.daemon_session_missing","details":null,"message":"m","status":403})"}));
  EXPECT_EQ(account_requests(kDevices).size(), 1U);
  EXPECT_TRUE(mints().empty()) << "no recovery";
  EXPECT_EQ(daemon_count("POST", kSessionPath), 0U);
}

// JSON decoding turns the \n in these arguments into a real line feed, which would end the
// authorization header line early. Both commands refuse it before sending, and the status is 0
// because no HTTP answer exists.
TEST_F(DeviceCommands, a_manage_token_with_a_line_feed_is_refused_unsent) {
  EXPECT_EQ(invoke("cloud_devices", R"({"manageToken":"a\nb"})"),
            (CommandAnswer{false, error_json("internal", "bearer token has invalid bytes", 0)}));
  EXPECT_EQ(invoke("cloud_remove_device", R"({"deviceId":"D1","manageToken":"a\nb"})"),
            (CommandAnswer{false, error_json("internal", "bearer token has invalid bytes", 0)}));
  EXPECT_TRUE(home.server.requests().empty());
}

// Removal takes the cycle lock first and then waits for `operations`. The test watches for the
// first lock, checks that nothing was sent, and lets go of the second.
TEST_F(DeviceCommands, removal_with_a_manage_token_waits_for_the_operations_lock) {
  answer("DELETE", "/v1/devices/D1", 204, "");
  auto operations = take_operations();
  auto removing = start("cloud_remove_device", R"({"deviceId":"D1","manageToken":"manage-1"})");
  while (!cycle_lock_held()) settle();
  // Once the cycle lock is seen held, one more pass lets the steps already queued run, so a
  // removal that did not wait for `operations` would have moved on.
  settle();
  EXPECT_EQ(removing.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_TRUE(home.server.requests().empty());
  // Dropping the only holder frees the lock, and the removal goes on by itself.
  operations.reset();
  EXPECT_EQ(removing.get(), (CommandAnswer{true, "null"}));
  const auto sent = account_requests("/v1/devices/D1");
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(authorization_of(sent[0]), "Bearer manage-1");
}

// `max_devices` must be an integer that fits signed 64 bits: -9223372036854775808 is accepted and
// one less is refused, as is 9223372036854775808. A known member may appear only once, but the
// contents of an unknown member are skipped, even with repeated keys.
TEST_F(DeviceCommands, the_device_list_is_read_by_its_rules) {
  struct Case {
    const char* name;
    std::string body;
    std::string written;  // empty: "invalid_response"
  };
  const std::vector<Case> cases = {
      {"the smallest limit", list_body("-9223372036854775808"),
       R"({"devices":[)" + std::string(kDeviceWritten) + R"(],"max_devices":-9223372036854775808})"},
      {"an unknown member with a repeated key", R"({"x":{"a":1,"a":2},"devices":[],"max_devices":2})",
       R"({"devices":[],"max_devices":2})"},
      {"both optional texts", R"({"devices":[{"device_id":"D2","platform":"windows","app_version":"1","first_seen":"f",)"
                              R"("last_seen":"l","hw_hash":"h","free_workspace_id":null}],"max_devices":1})",
       R"({"devices":[{"device_id":"D2","platform":"windows","app_version":"1","first_seen":"f","last_seen":"l",)"
       R"("free_workspace_id":null,"hw_hash":"h"}],"max_devices":1})"},
      {"a fraction", list_body("2.5"), ""},
      {"an exponent", list_body("1e3"), ""},
      {"beyond the largest", list_body("9223372036854775808"), ""},
      {"below the smallest", list_body("-9223372036854775809"), ""},
      {"no devices", R"({"max_devices":2})", ""},
      {"max_devices twice", R"({"devices":[],"max_devices":2,"max_devices":2})", ""},
      {"a device without last_seen", R"({"devices":[{"device_id":"D","platform":"p","app_version":"1",)"
                                     R"("first_seen":"f"}],"max_devices":1})", ""},
      {"text after the object", list_body("2") + "x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer("GET", kDevices, 200, c.body);
    const CommandAnswer got = invoke("cloud_devices");
    if (!c.written.empty()) {
      EXPECT_EQ(got, (CommandAnswer{true, c.written}));
      continue;
    }
    ASSERT_FALSE(got.ok) << got.json;
    // The error is taken apart instead of compared whole, so the parser's text after the prefix
    // stays free. The status remains the service's 200 even though the command failed.
    const auto error = vorn::json::parse_json_value(got.json);
    ASSERT_TRUE(error);
    EXPECT_EQ(vorn::json::to_compact_text(*error->find("code")), R"("invalid_response")");
    EXPECT_EQ(vorn::json::to_compact_text(*error->find("status")), "200");
    EXPECT_EQ(vorn::json::to_compact_text(*error->find("details")), "null");
    EXPECT_TRUE(error->find("message")->as_text()->starts_with(kInvalidPrefix)) << got.json;
  }
  const auto sent = account_requests(kDevices);
  ASSERT_EQ(sent.size(), cases.size());
  EXPECT_EQ(authorization_of(sent[0]), "Bearer " + token()) << "the session's token";
}

TEST_F(DeviceCommands, every_copy_of_a_manage_token_is_wiped) {
  constexpr std::string_view kManage = "manage-token-to-be-wiped";
  answer("GET", kDevices, 200, list_body("1"));
  answer("DELETE", "/v1/devices/D1", 204, "");
  {
    vorn::test::ReleaseAudit audit;
    sign_out_session();
    const std::string args = R"({"manageToken":")" + std::string(kManage) + "\"}";
    EXPECT_TRUE(invoke("cloud_devices", args).ok);
    EXPECT_TRUE(invoke("cloud_remove_device", R"({"deviceId":"D1","manageToken":")" + std::string(kManage) + "\"}").ok);
    // The count is checked beside the flag because a statement about zeroed blocks means little if
    // none held the token. Four is the least expected: an argument copy and a header line for each
    // of the two commands.
    const auto [count, zeros] = vorn::test::ReleaseAudit::holding(kManage);
    EXPECT_GE(count, 4U) << "the argument copies and the header lines";
    EXPECT_TRUE(zeros);
  }
}

}  // namespace
