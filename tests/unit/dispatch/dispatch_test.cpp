/*
 * Drives a Dispatcher with hand-made invocations and records what their replies receive. An
 * invocation is checked against the command table, its arguments are read, and then its body runs,
 * either before dispatch_command returns or as a task on the io_context. No thread runs that
 * context, so tasks advance only when a test calls run. Bodies have to be registered before the
 * first use of the dispatcher, which takes them over. The last two tests check the JSON encoding
 * of errors and ordered replies without a dispatcher.
 */
#include "lib/dispatch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorn::desktop {
namespace {

// Every answer an invocation received.
struct Answers {
  // Holds a success flag and the JSON text for each answer. A list is kept so that a second answer
  // to one invocation shows up instead of overwriting the first.
  std::vector<std::pair<bool, std::string>> got;
};

fw::Invocation invocation(std::string command, std::string args, const std::shared_ptr<Answers>& answers) {
  fw::Invocation inv;
  inv.command = std::move(command);
  inv.args_json = std::move(args);
  inv.window_label = "main";
  // The callback owns a share of the answers, so a task that replies after the invocation is gone
  // still has somewhere to write.
  inv.reply = fw::Reply([answers](fw::Reply::Kind kind, std::string json) {
    answers->got.emplace_back(kind == fw::Reply::Kind::success, std::move(json));
  });
  return inv;
}

class DispatcherTest : public ::testing::Test {
 protected:
  // Runs one invocation to its end; the answers it received.
  std::vector<std::pair<bool, std::string>> call(const std::string& command, const std::string& args,
                                                 std::optional<std::string> raw_body = std::nullopt) {
    auto answers = std::make_shared<Answers>();
    auto inv = invocation(command, args, answers);
    inv.raw_body = std::move(raw_body);
    // Unknown commands are declined with false, so this helper suits only names in the table; the
    // test for unknown names calls the dispatcher directly.
    EXPECT_TRUE(dispatcher().dispatch_command(inv)) << command;
    // An io_context that has run out of work stays stopped, and a later run would return at once
    // without running the queued task. The restart lets one test make several calls.
    io_.restart();
    io_.run();
    return answers->got;
  }

  // Builds the dispatcher on first use and moves bodies_ into it, so a body set after the first
  // call never reaches it.
  Dispatcher& dispatcher() {
    if (!dispatcher_) {
      dispatcher_.emplace(std::move(bodies_), io_.get_executor(), [](std::string_view) { return nullptr; });
    }
    return *dispatcher_;
  }

  boost::asio::io_context io_;
  CommandBodies bodies_;
  // Declared last, so it is destroyed first, while the io_context whose executor it was given
  // still exists.
  std::optional<Dispatcher> dispatcher_;
};

// A declined command returns false and leaves its reply pending, so the caller can still answer
// it, for instance with the text from command_not_found.
TEST_F(DispatcherTest, declines_unknown_names_without_touching_the_reply) {
  for (const char* name : {"cloud_mE", "settings", "account_switch_workspaces", "nope", "Settings_get"}) {
    auto answers = std::make_shared<Answers>();
    auto inv = invocation(name, "{}", answers);
    EXPECT_FALSE(dispatcher().dispatch_command(inv)) << name;
    EXPECT_TRUE(inv.reply.pending()) << name;
    io_.run();
    EXPECT_TRUE(answers->got.empty()) << name;
  }
  EXPECT_EQ(command_not_found("cloud_mE"), "Command cloud_mE not found");
}

TEST_F(DispatcherTest, answers_argument_failures_as_invalid_args_text) {
  // The expected answer is the encoded JSON, so it includes its outer quotes and any escapes
  // inside them.
  struct Case {
    std::string command;
    std::string args;
    std::string answer;
  };
  // Arguments are read in a fixed order and the first bad one is named: with both cloud_signup
  // values wrong, email is blamed. A null differs from an absent key. Columns count from 1: in the
  // tru case the value starts at column 27, and the fault is at 30, where the brace stands instead
  // of an e. In the nesting case the brackets start at column 28 and the outer object is level 1,
  // so the 127th bracket, at column 154, is level 128 and is refused.
  const std::vector<Case> cases = {
      {"cloud_remove_device", "{}",
       R"("invalid args `deviceId` for command `cloud_remove_device`: command cloud_remove_device missing required key deviceId")"},
      {"telemetry_set_enabled", R"({"enabled":"true"})",
       R"("invalid args `enabled` for command `telemetry_set_enabled`: invalid type: string \"true\", expected a boolean")"},
      {"telemetry_set_enabled", R"({"enabled":null})",
       R"("invalid args `enabled` for command `telemetry_set_enabled`: invalid type: null, expected a boolean")"},
      {"open_path", R"({"path":5})",
       R"("invalid args `path` for command `open_path`: invalid type: integer `5`, expected a string")"},
      {"open_path", R"({"path":null})",
       R"("invalid args `path` for command `open_path`: invalid type: null, expected a string")"},
      {"cloud_signup", R"({"email":"a@b","password":-1.5})",
       R"("invalid args `password` for command `cloud_signup`: invalid type: floating point `-1.5`, expected a string")"},
      {"cloud_signup", R"({"email":["a"],"password":{}})",
       R"("invalid args `email` for command `cloud_signup`: invalid type: sequence, expected a string")"},
      {"change_data_dir", R"({"newDir":"/x"})",
       R"("invalid args `moveData` for command `change_data_dir`: command change_data_dir missing required key moveData")"},
      {"change_data_dir", R"({"moveData":true})",
       R"("invalid args `newDir` for command `change_data_dir`: command change_data_dir missing required key newDir")"},
      {"settings_set", "{}",
       R"("invalid args `patch` for command `settings_set`: command settings_set missing required key patch")"},
      {"api_keys_list", R"({"cursor":false})",
       R"("invalid args `cursor` for command `api_keys_list`: invalid type: boolean `false`, expected a string")"},
      {"set_window_theme", R"({"chrome":null})",
       R"("invalid args `theme` for command `set_window_theme`: command set_window_theme missing required key theme")"},
      // A text that does not parse is blamed on the argument whose member holds the fault.
      {"change_data_dir", R"({"newDir":"/x","moveData":tru})",
       R"("invalid args `moveData` for command `change_data_dir`: expected value at line 1 column 30")"},
      {"cloud_signup", R"({"email":"a","password":"\ud800","turnstileToken":"t"})",
       R"("invalid args `password` for command `cloud_signup`: invalid unicode code point at line 1 column 32")"},
      {"change_data_dir", R"({"newDir":"/x", "moveData":)" + std::string(130, '[') + std::string(130, ']') + "}",
       R"("invalid args `moveData` for command `change_data_dir`: recursion limit exceeded at line 1 column 154")"},
      {"change_data_dir", R"({"newDir":"/x\q","moveData":true})",
       R"("invalid args `newDir` for command `change_data_dir`: invalid escape at line 1 column 15")"},
      // A fault in a member the command does not read, or outside any member: the first argument.
      {"change_data_dir", R"({"other":{"moveData":tru},"newDir":"/x"})",
       R"("invalid args `newDir` for command `change_data_dir`: expected value at line 1 column 25")"},
      {"change_data_dir", "[1,",
       R"("invalid args `newDir` for command `change_data_dir`: EOF while parsing a value at line 1 column 3")"},
  };
  for (const auto& c : cases) {
    auto got = call(c.command, c.args);
    ASSERT_EQ(got.size(), 1u) << c.command << " " << c.args;
    EXPECT_FALSE(got[0].first);
    EXPECT_EQ(got[0].second, c.answer) << c.command << " " << c.args;
  }
}

// The arguments text is a valid empty object here, yet the answer speaks of the bytes payload and
// not of a missing key, so the raw body takes precedence.
TEST_F(DispatcherTest, refuses_a_bytes_payload_for_commands_with_arguments) {
  auto got = call("api_request", "{}", std::string("\x01\x02", 2));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second,
            R"("invalid args `req` for command `api_request`: command api_request expected a value for key req but the IPC call used a bytes payload")");
}

TEST_F(DispatcherTest, reads_optional_texts_and_ignores_extra_keys) {
  std::vector<std::optional<std::string>> seen;
  // The arguments come by value because a coroutine keeps its parameters in its own frame, where
  // they outlive the dispatcher's return. The capture of seen lives in the lambda object, which
  // must stay stored while the task runs.
  bodies_.set("cloud_devices", TaskBody([&](CommandArgs args) -> boost::asio::awaitable<CommandResult> {
                seen.push_back(args.optional_text("manageToken"));
                co_return CommandValue(json::JsonValue(nullptr));
              }));
  bodies_.set("set_window_theme", CallingThreadBody([&](const CommandArgs& args, const Caller&) -> CommandResult {
                seen.emplace_back(args.text("theme"));
                // The calls below send no chrome, and value gives a JSON null for it instead of
                // failing.
                EXPECT_TRUE(args.value("chrome").is_null());
                return CommandValue(json::JsonValue(nullptr));
              }));
  for (const char* args : {R"({})", R"({"manageToken":null,"x":1})", R"({"manageToken":"t","extra":[1]})"}) {
    auto got = call("cloud_devices", args);
    ASSERT_EQ(got, (std::vector<std::pair<bool, std::string>>{{true, "null"}})) << args;
  }
  ASSERT_EQ(call("set_window_theme", R"({"theme":"dark","unused":true})").size(), 1u);
  // An absent key and an explicit null both read as no value; the extra keys x, extra and unused
  // change nothing.
  EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, "t", "dark"}));
}

// Sends each command an empty object, an array, an unfinished text and an object with several
// usable members. Whichever way a command ends, in a refusal, a missing body or a throwing one,
// there must be exactly one answer, since none would leave the caller waiting.
TEST_F(DispatcherTest, answers_every_table_command_exactly_once) {
  bodies_.set("settings_get", CallingThreadBody([](const CommandArgs&, const Caller&) -> CommandResult {
                throw std::runtime_error("broken body");
              }));
  bodies_.set("session_state", TaskBody([](CommandArgs) -> boost::asio::awaitable<CommandResult> {
                throw std::runtime_error("broken task");
                // Never reached, but its co_return makes the lambda a coroutine. Without it the
                // exception would leave the plain call and not the awaited task, and that is
                // another path through the dispatcher.
                co_return CommandValue(json::JsonValue(nullptr));
              }));
  for (const auto& spec : command_table()) {
    for (const char* args : {"{}", "[1,2]", "{\"x\":", R"({"patch":{},"theme":"dark","path":"/","enabled":true})"}) {
      auto got = call(std::string(spec.name), args);
      EXPECT_EQ(got.size(), 1u) << spec.name << " " << args;
    }
  }
  // An exception from either kind of body becomes an error text with the command's name and the
  // exception's message.
  EXPECT_EQ(call("settings_get", "{}")[0].second, R"("command settings_get failed: broken body")");
  EXPECT_EQ(call("session_state", "{}")[0].second, R"("command session_state failed: broken task")");
}

TEST_F(DispatcherTest, answers_commands_without_a_body_with_the_unavailable_object) {
  auto got = call("cloud_me", "{}");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].first);
  EXPECT_EQ(got[0].second,
            R"({"code":"command.unavailable","details":null,"message":"cloud_me is not available in this build: the part of the program that owns it is not built yet","status":0})");
  // Arguments are still read first, as for any command.
  EXPECT_EQ(call("cloud_totp_confirm", "{}")[0].second,
            R"("invalid args `code` for command `cloud_totp_confirm`: command cloud_totp_confirm missing required key code")");
}

TEST_F(DispatcherTest, answers_a_task_only_after_the_dispatcher_returned) {
  bodies_.set("data_dir_usage", TaskBody([](CommandArgs) -> boost::asio::awaitable<CommandResult> {
                co_return CommandValue(json::JsonValue(42u));
              }));
  auto answers = std::make_shared<Answers>();
  auto inv = invocation("data_dir_usage", "{}", answers);
  ASSERT_TRUE(dispatcher().dispatch_command(inv));
  // Nothing has run the io_context yet, so an answer at this point would mean the task body ran
  // inside dispatch_command.
  EXPECT_TRUE(answers->got.empty());
  io_.run();
  EXPECT_EQ(answers->got, (std::vector<std::pair<bool, std::string>>{{true, "42"}}));
}

// The io_context is never run here, so the answer can only come from inside dispatch_command. The
// body's JsonText is passed on unchanged, and the label is the one the invocation carried.
TEST_F(DispatcherTest, runs_calling_thread_commands_before_returning) {
  bodies_.set("data_dir_info", CallingThreadBody([](const CommandArgs&, const Caller& caller) -> CommandResult {
                return JsonText{"{\"label\":\"" + caller.window_label + "\"}"};
              }));
  auto answers = std::make_shared<Answers>();
  auto inv = invocation("data_dir_info", "{}", answers);
  ASSERT_TRUE(dispatcher().dispatch_command(inv));
  EXPECT_EQ(answers->got, (std::vector<std::pair<bool, std::string>>{{true, R"({"label":"main"})"}}));
}

TEST(CommandErrorObject, holds_exactly_code_details_message_and_status) {
  // The initializer gives code, message, status and details, while the encoded object has its keys
  // in alphabetical order.
  EXPECT_EQ(encode_answer(fail_error({"internal", "no identity", 0, nullptr})).json,
            R"({"code":"internal","details":null,"message":"no identity","status":0})");
  // Details are sorted too: z is put first but a comes out first.
  auto details = json::JsonObjectBuilder().put("z", 1).put("a", "b").finish();
  EXPECT_EQ(encode_answer(fail_error({"http_404", "/v1/me answered 404", 404, details})).json,
            R"({"code":"http_404","details":{"a":"b","z":1},"message":"/v1/me answered 404","status":404})");
  EXPECT_EQ(encode_answer(fail_text("plain \"quoted\"")).json, R"("plain \"quoted\"")");
}

// Unlike JsonObjectBuilder, this writer does not sort: source stays ahead of platform_default.
// put_text inserts finished JSON as it is, so b remains before a in the inner object.
TEST(OrderedReply, keeps_members_in_the_order_written) {
  const JsonText text = OrderedObjectWriter()
                            .put("path", "/d")
                            .put("source", "env")
                            .put("platform_default", nullptr)
                            .put_text("inner", JsonText{R"({"b":1,"a":2})"})
                            .finish();
  EXPECT_EQ(text.text, R"({"path":"/d","source":"env","platform_default":null,"inner":{"b":1,"a":2}})");
}

}  // namespace
}  // namespace vorn::desktop
