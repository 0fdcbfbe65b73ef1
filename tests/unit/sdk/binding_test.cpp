/*
 * Checks how a client binding, a small JSON object, is parsed and turned into the home folder of
 * the runtime to reach. Parsing refuses a badly formed binding, binding_home then picks the home,
 * and resolution_home wraps that choice with cancel, deadline and the error a client sees. Finally
 * check_binding_endpoint compares the endpoint asked for with the one that is running. Path rules
 * depend on a PathStyle argument, so the Windows cases run on any platform.
 */
#include "sdk/binding.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/reader.hpp"
#include "scoped_env.hpp"
#include "sdk/envelope.hpp"

namespace vorn::sdk {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

// The arguments are raw JSON pieces, so a path must bring its own quotes and a missing value is
// the word null.
std::string binding(const std::string& descriptor, const std::string& home, const std::string& endpoint = "null") {
  return R"({"mode":"v1","descriptor_path":)" + descriptor + R"(,"home":)" + home + R"(,"endpoint":)" + endpoint +
         "}";
}

// Text that is not valid JSON is reported as a test failure. Without that, a typing slip in a case
// would look like a correctly refused binding.
std::optional<ClientBinding> parse(const std::string& text, PathStyle style = PathStyle::posix) {
  const auto value = json::parse_release_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? parse_client_binding(*value, style) : std::nullopt;
}


TEST(SdkBinding, binding_table) {
  // All four keys must be present, even when null, and no others. A port must be written as an
  // integer from 1 to 65535, so 80.0 and 8e1 are refused although both equal 80. Only the two
  // loopback addresses appear as accepted hosts; the name localhost is refused.
  const struct {
    std::string text;
    bool accepted;
  } cases[] = {
      {binding("null", "null"), true},
      {R"({"mode":"V1","descriptor_path":null,"home":null,"endpoint":null})", false},
      {R"({"mode":1,"descriptor_path":null,"home":null,"endpoint":null})", false},
      {R"({"mode":"v1","descriptor_path":null,"home":null})", false},  // "endpoint" left out
      {R"({"mode":"v1","descriptor_path":null,"home":null,"endpoint":null,"x":null})", false},
      {binding("null", "null", R"({"host":"127.0.0.1","port":1})"), true},
      {binding("null", "null", R"({"host":"::1","port":65535})"), true},
      {binding("null", "null", R"({"host":"127.0.0.1","port":80.0})"), false},
      {binding("null", "null", R"({"host":"127.0.0.1","port":8e1})"), false},
      {binding("null", "null", R"({"host":"127.0.0.1","port":0})"), false},
      {binding("null", "null", R"({"host":"127.0.0.1","port":65536})"), false},
      {binding("null", "null", R"({"host":"127.0.0.1","port":-1})"), false},
      {binding("null", "null", R"({"host":"127.0.0.1","port":"80"})"), false},
      {binding("null", "null", R"({"host":"localhost","port":80})"), false},
      {binding("null", "null", R"({"host":"127.0.0.1 ","port":80})"), false},
      {binding("null", "null", R"({"host":"127.0.0.1","port":80,"x":1})"), false},
      {binding("null", "null", R"({"port":80})"), false},
      {binding("null", "null", "[]"), false},
      {binding("null", R"("/")"), true},
      {binding("null", R"("/home/u/.local/share/Vorn")"), true},
      {binding("null", R"("/home/u/")"), false},
      {binding("null", R"("/home//u")"), false},
      {binding("null", R"("/home/./u")"), false},
      {binding("null", R"("/home/../u")"), false},
      {binding("null", R"("home/u")"), false},
      {binding("null", R"("")"), false},
      {binding("null", R"("/a\u0000b")"), false},
      {binding("null", "\"/" + std::string(4095, 'a') + "\""), true},
      {binding("null", "\"/" + std::string(4096, 'a') + "\""), false},
      {binding("null", "5"), false},
      {binding(R"("/h/local/runtime.json")", R"("/h")"), true},
      {binding(R"("/local/runtime.json")", R"("/")"), true},
      {binding(R"("/h/local/runtime.json")", R"("/g")"), false},   // descriptor and home disagree
      {binding(R"("/h/local/other.json")", R"("/h")"), false},
      {binding(R"("/h/local/other.json")", "null"), true},
      {binding(R"("/h/local/")", "null"), false},
  };
  // A path may be 4096 bytes long: "/" with 4095 letters passes, one letter more does not. With a
  // home given, the descriptor must be local/runtime.json under it. Without one, another file name
  // such as /h/local/other.json passes here, and the home is worked out later.
  for (const auto& c : cases) EXPECT_EQ(parse(c.text).has_value(), c.accepted) << c.text;

  EXPECT_EQ(parse(binding(R"("/h/local/runtime.json")", R"("/h")", R"({"host":"::1","port":27100})")),
            (ClientBinding{"/h/local/runtime.json", "/h", records::Endpoint{"::1", 27100}}));
}

TEST(SdkBinding, windows_descriptor_must_be_the_homes) {
  // This helper adds the quotes itself. Backslashes stay doubled in the arguments because JSON
  // needs them escaped, so D:\\x reaches the parser's result as D:\x.
  const auto windows_binding = [](const std::string& descriptor, const std::string& home) {
    return parse(R"({"mode":"v1","descriptor_path":")" + descriptor + R"(","home":")" + home +
                     R"(","endpoint":null})",
                 PathStyle::windows);
  };
  EXPECT_TRUE(windows_binding(R"(D:\\x\\local\\runtime.json)", R"(d:\\x)"));  // drive letters in either case
  EXPECT_FALSE(windows_binding(R"(D:\\x\\local\\runtime.json)", R"(D:\\X)"));  // names byte for byte
  EXPECT_TRUE(windows_binding(R"(C:\\local\\runtime.json)", R"(C:\\)"));
  EXPECT_FALSE(windows_binding(R"(\\\\?\\D:\\x\\local\\runtime.json)", R"(D:\\x)"));
}

// A home in the binding is used first, provided the descriptor agrees with it. Otherwise the home
// is the folder above the descriptor's local folder, and the default home counts only when both
// are absent.
TEST(SdkBinding, home_choice) {
  const std::optional<std::string> fallback = "/home/u/.local/share/Vorn";
  const struct {
    ClientBinding binding;
    PathStyle style;
    std::optional<std::string> default_home;
    Result<std::string, HomeRefusal> home;
  } cases[] = {
      {{std::nullopt, "/h", std::nullopt}, PathStyle::posix, fallback, "/h"},
      {{"/h/local/runtime.json", "/h", std::nullopt}, PathStyle::posix, fallback, "/h"},
      {{"/h/local/runtime.json", "/g", std::nullopt}, PathStyle::posix, fallback, fail(HomeRefusal::descriptor_mismatch)},
      {{"/h/local/runtime.json", std::nullopt, std::nullopt}, PathStyle::posix, fallback, "/h"},
      {{"/h/local/other.json", std::nullopt, std::nullopt}, PathStyle::posix, fallback, "/h"},
      {{"/local/runtime.json", std::nullopt, std::nullopt}, PathStyle::posix, fallback, "/"},
      {{"/h/Local/runtime.json", std::nullopt, std::nullopt}, PathStyle::posix, fallback, fail(HomeRefusal::not_in_local)},
      {{"/runtime.json", std::nullopt, std::nullopt}, PathStyle::posix, fallback, fail(HomeRefusal::not_in_local)},
      {{"/local", std::nullopt, std::nullopt}, PathStyle::posix, fallback, fail(HomeRefusal::not_in_local)},
      {{std::nullopt, std::nullopt, std::nullopt}, PathStyle::posix, fallback, *fallback},
      {{std::nullopt, std::nullopt, std::nullopt}, PathStyle::posix, std::nullopt, fail(HomeRefusal::no_default_home)},
      {{R"(D:\x\local\other.json)", std::nullopt, std::nullopt}, PathStyle::windows, fallback, R"(D:\x)"},
      {{R"(C:\local\runtime.json)", std::nullopt, std::nullopt}, PathStyle::windows, fallback, R"(C:\)"},
      {{R"(D:\x\Local\runtime.json)", std::nullopt, std::nullopt}, PathStyle::windows, fallback,
       fail(HomeRefusal::not_in_local)},
      {{R"(D:\x\local\runtime.json)", R"(d:\x)", std::nullopt}, PathStyle::windows, fallback, R"(d:\x)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(binding_home(c.binding, c.default_home, c.style), c.home)
        << c.binding.descriptor_path.value_or("-") << " " << c.binding.home.value_or("-");
  }
}

class SdkResolution : public ::testing::Test {
 protected:
  CancelFlag cancel{false};
  // Three minutes is far longer than these tests need, so a test that passes this deadline does
  // not time out by accident. GoogleTest builds a new fixture object per test, so the time is
  // counted from that test's start.
  const steady_clock::time_point later = steady_clock::now() + seconds(180);
};

TEST_F(SdkResolution, cancel_and_deadline_come_first) {
  const ClientBinding home_only{std::nullopt, "/h", std::nullopt};
  EXPECT_EQ(resolution_home(home_only, later, cancel), "/h");

  // A deadline that has passed is refused even though this home could be chosen without any
  // waiting.
  const auto passed = resolution_home(home_only, steady_clock::now() - seconds(1), cancel);
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error(), client_error(ClientCode::timeout));
  EXPECT_EQ(passed.error().message, "Native operation timed out.");

  cancel = true;
  // The flag is tested with both deadlines to fix the order: when the call is cancelled and also
  // late, the answer is runtime.cancelled, not the time-out.
  for (const auto deadline : {later, steady_clock::now() - seconds(1)}) {
    const auto cancelled = resolution_home(home_only, deadline, cancel);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().code, "runtime.cancelled");
    EXPECT_EQ(cancelled.error().status, 499);
    EXPECT_EQ(cancelled.error().message, "Native operation was cancelled.");
    EXPECT_EQ(cancelled.error().next_action, "retry");
  }
}

TEST_F(SdkResolution, a_home_that_cannot_be_chosen_is_not_running) {
  const std::string nonce(43, 'N');
  const ClientBinding local_capital{"/h/Local/runtime.json", std::nullopt, std::nullopt};
  // The exact cause, here a folder named Local instead of local, is not passed on. The client gets
  // the same not_running error as for a mismatch or an absent default home.
  const auto refused = resolution_home(local_capital, later, cancel);
  ASSERT_FALSE(refused);
  // The encoded text is compared byte for byte, so the sorted order of the keys is part of what is
  // checked. The nonce comes back unchanged.
  EXPECT_EQ(encode_envelope(failure_envelope(nonce, refused.error())),
            R"({"failure":{"details":{"next_action":"start"},"error":"runtime.not_running",)"
            R"("message":"Verified native runtime is not running."},"nonce":")" +
                nonce + R"(","ok":false,"operation":"resolve-direct-engine","schema":"vorn-runtime-client/v1",)"
                        R"("status":503})");

  const ClientBinding mismatch{"/h/local/runtime.json", "/g", std::nullopt};
  EXPECT_EQ(resolution_home(mismatch, later, cancel).error(), client_error(ClientCode::not_running));
}

TEST_F(SdkResolution, default_home_is_the_data_homes_vorn_folder) {
  const ClientBinding none{};
  {
    // XDG_DATA_HOME is used first, and Vorn is added to it. The inner block ends the override's
    // lifetime before the next one begins.
    ScopedEnv data("XDG_DATA_HOME", "/srv/data");
    EXPECT_EQ(resolution_home(none, later, cancel), "/srv/data/Vorn");
  }
  // From here to the end of the test there is no data home, so the default must come from HOME.
  ScopedEnv data("XDG_DATA_HOME", nullptr);
  {
    ScopedEnv user("HOME", "/home/u");
    EXPECT_EQ(resolution_home(none, later, cancel), "/home/u/.local/share/Vorn");
  }
  // A relative HOME is not accepted as a base, so no default home is left and the answer is
  // not_running.
  ScopedEnv user("HOME", "relative");
  EXPECT_EQ(resolution_home(none, later, cancel).error(), client_error(ClientCode::not_running));
}

TEST(SdkBinding, endpoint_must_match_the_running_instance) {
  const ClientBinding bound{std::nullopt, std::nullopt, records::Endpoint{"127.0.0.1", 27100}};
  EXPECT_TRUE(check_binding_endpoint(bound, {"127.0.0.1", 27100}));
  // A binding without an endpoint makes no demand, so any running endpoint fits.
  EXPECT_TRUE(check_binding_endpoint(ClientBinding{}, {"::1", 1}));
  // One case differs only in the port and the other only in the host. Both hosts are loopback
  // addresses, yet ::1 does not count as 127.0.0.1.
  for (const records::Endpoint& running : {records::Endpoint{"127.0.0.1", 27101}, records::Endpoint{"::1", 27100}}) {
    const auto conflict = check_binding_endpoint(bound, running);
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error(), (ClientError{"runtime.conflict", "Runtime endpoint no longer matches the requested binding.",
                                             409, "stop_explicitly"}));
  }
}

}  // namespace
}  // namespace vorn::sdk
