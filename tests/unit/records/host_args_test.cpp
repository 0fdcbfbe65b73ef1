/*
 * Tests the arguments a host passes in, from JSON text to the decision drawn from them. Reading
 * fills in defaults and rejects wrong shapes, check_setup_expectations and check_autostart_input
 * then judge how the values fit together, and read_host_argument adds a size limit. Detailed
 * messages come from the readers alone; the checks and the bounded read answer with one fixed
 * message. The setup tests show why both steps are needed, since a half-filled pair of
 * expectations reads well and is refused afterwards.
 */
#include "records/host_args.hpp"

#include "read_helpers.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn::records {
namespace {

TEST(HostArgs, setup_expectations_come_in_pairs_with_the_downgrade_flag) {
  using Opt = std::optional<std::string>;
  struct Case {
    bool allow;
    Opt registered, installed;
    bool ok;
  };
  // The flag and the two optional versions give eight combinations, and the rows hold each of them
  // once. Two pass: nothing set, and everything set.
  const Case cases[] = {
      {false, {}, {}, true},          {true, "2.0.0", "1.0.0", true}, {true, "2.0.0", {}, false},
      {true, {}, "1.0.0", false},     {true, {}, {}, false},          {false, "2.0.0", {}, false},
      {false, {}, "1.0.0", false},    {false, "2.0.0", "1.0.0", false},
  };
  for (const auto& c : cases) {
    const records::Setup s{"/home/u", Lifecycle::desktop, c.allow, c.registered, c.installed};
    const auto r = check_setup_expectations(s);
    EXPECT_EQ(r.has_value(), c.ok) << c.allow << c.registered.value_or("-") << c.installed.value_or("-");
    if (!r) {
      EXPECT_EQ(r.error().message, "runtime unavailable");
    }
    // The result has two layers, a success or failure and inside it an optional pair, hence the
    // double dereference. Both versions must come back, the registered one first.
    if (r && c.allow) {
      EXPECT_EQ(**r, (SetupExpectations{"2.0.0", "1.0.0"}));
    }
    // Without the flag the check succeeds but has no pair to hand on, which is not the same as a
    // refusal.
    if (r && !c.allow) {
      EXPECT_FALSE(r->has_value());
    }
  }
}

TEST(HostArgs, autostart_provider_and_action_are_exact) {
  struct Case {
    std::string provider, action;
    // Empty means that the input is refused; true and false are the two accepted answers.
    std::optional<bool> enabled;
  };
  // Names are compared exactly, so a capital letter is enough for a refusal. A good provider does
  // not make up for an unknown action, nor the other way round.
  const Case cases[] = {
      {"systemd-user", "enable", true},   {"systemd-user", "disable", false}, {"windows-task", "enable", true},
      {"Systemd-user", "enable", {}},     {"systemd-user", "Enable", {}},     {"launchd", "enable", {}},
      {"systemd-user", "toggle", {}},     {"", "", {}},
  };
  for (const auto& c : cases) {
    const auto r = check_autostart_input({"/home/u", c.provider, c.action});
    // Compares whether there is an answer before comparing the answer itself, because a result
    // that holds false is still a success.
    EXPECT_EQ(r.has_value(), c.enabled.has_value()) << c.provider << " " << c.action;
    if (r) {
      EXPECT_EQ(*r, *c.enabled);
    }
  }
}

}  // namespace
}  // namespace vorn::records

namespace vorn::records {
namespace {

using testing::FailureCase;
using testing::text_failure;

TEST(HostArgsReading, setup_defaults_and_refusals) {
  // The last three members are optional, so an array may stop after two entries, while one entry
  // is too short. An expectation given as null counts as absent, but allow_downgrade must be a
  // boolean whenever it is present. A sixth entry is reported as trailing characters, since the
  // reader has already taken the five it wants.
  const FailureCase cases[] = {
      {"home and lifecycle", R"({"home":"/h","lifecycle":"desktop"})", ""},
      {"all five", R"({"home":"/h","lifecycle":"persistent","allow_downgrade":true,"expect_registered":"2",)"
                   R"("expect_installed":"1"})", ""},
      {"downgrade null", R"({"home":"/h","lifecycle":"desktop","allow_downgrade":null})",
       "invalid type: null, expected a boolean"},
      {"expectation null", R"({"home":"/h","lifecycle":"desktop","expect_registered":null})", ""},
      {"expectation number", R"({"home":"/h","lifecycle":"desktop","expect_installed":1})",
       "invalid type: integer `1`, expected a string"},
      {"no lifecycle", R"({"home":"/h"})", "missing field `lifecycle`"},
      {"array of two", R"(["/h","desktop"])", ""},
      {"array of three", R"(["/h","desktop",false])", ""},
      {"array of four, null", R"(["/h","desktop",true,null])", ""},
      {"array of five, nulls", R"(["/h","desktop",false,null,null])", ""},
      {"array of one", R"(["/h"])", "invalid length 1, expected struct Setup with 5 elements"},
      {"array of six", R"(["/h","desktop",false,null,null,1])", "trailing characters"},
      {"lifecycle capital", R"({"home":"/h","lifecycle":"Desktop"})",
       "unknown variant `Desktop`, expected one of `desktop`, `manual`, `persistent`"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_failure<records::Setup>(c.text), c.message) << c.what;

  const auto two = records::Setup::from_json(R"(["/h","desktop"])");
  ASSERT_TRUE(two);
  // The short array leaves the flag false and both expectations empty, and the object with a null
  // expectation must give the same record.
  EXPECT_EQ(*two, (records::Setup{"/h", Lifecycle::desktop, false, std::nullopt, std::nullopt}));
  EXPECT_EQ(records::Setup::from_json(R"({"home":"/h","lifecycle":"desktop","expect_registered":null})"), *two);
  EXPECT_TRUE(check_setup_expectations(*two));
  // Four entries fill the registered version and leave the installed one empty. Reading accepts
  // that, and the check at the end refuses it because the pair is incomplete.
  const auto four = records::Setup::from_json(R"(["/h","manual",true,"2"])");
  ASSERT_TRUE(four);
  EXPECT_EQ(four->expect_registered, "2");
  EXPECT_FALSE(four->expect_installed);
  EXPECT_FALSE(check_setup_expectations(*four));
}

TEST(HostArgsReading, single_purpose_arguments) {
  struct Case {
    const char* what;
    std::string (*read)(std::string_view);
    std::string text;
    std::string message;
  };
  // The wording follows the number of members: a record with one says "expected `home`" and "1
  // element", larger ones list "one of" their names. In the row without port the message names the
  // inner member and not the endpoint around it.
  const Case cases[] = {
      {"prepare", text_failure<Prepare>, R"({"home":"/h"})", ""},
      {"prepare with a second member", text_failure<Prepare>, R"({"home":"/h","lifecycle":"desktop"})",
       "unknown field `lifecycle`, expected `home`"},
      {"ready", text_failure<Ready>, R"({"endpoint":{"host":"127.0.0.1","port":80}})", ""},
      {"ready without port", text_failure<Ready>, R"({"endpoint":{"host":"127.0.0.1"}})", "missing field `port`"},
      {"ready empty array", text_failure<Ready>, R"([])", "invalid length 0, expected struct Ready with 1 element"},
      {"body proof", text_failure<BodyProof>, R"({"handle":"h","sha":"s"})", ""},
      {"body proof without sha", text_failure<BodyProof>, R"({"handle":"h"})", "missing field `sha`"},
      {"autostart", text_failure<AutostartInput>, R"({"home":"/h","provider":"systemd-user","action":"enable"})", ""},
      {"autostart stranger", text_failure<AutostartInput>, R"({"home":"/h","provider":"p","action":"a","x":1})",
       "unknown field `x`, expected one of `home`, `provider`, `action`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.message) << c.what;
}

}  // namespace
}  // namespace vorn::records

namespace vorn::records {
namespace {

TEST(HostArgsReading, argument_is_bounded_before_it_is_read) {
  // {"home":"<padding>"} of exactly 1048576 bytes, then one byte more.
  const std::string head = R"({"home":")";
  const std::string tail = R"("})";
  // Head and tail take 9 and 2 bytes, so 1048565 padding characters bring the text to exactly
  // 1048576 bytes.
  const std::string at_limit = head + std::string(1048576 - head.size() - tail.size(), 'h') + tail;
  // Stops here if the sum is off, because the next two checks mean nothing unless the text sits
  // right on the limit.
  ASSERT_EQ(at_limit.size(), 1048576u);
  EXPECT_TRUE(read_host_argument<Prepare>(at_limit));
  // One padding character more. The text is still well-formed JSON with the right member, so its
  // length is the only ground for refusing it.
  const std::string over = head + std::string(1048577 - head.size() - tail.size(), 'h') + tail;
  const auto r = read_host_argument<Prepare>(over);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "runtime unavailable");
  // A short text with an unknown member gets the same message as one that is too long, so a caller
  // cannot tell the two apart and the reader's own wording is not passed on.
  const auto unreadable = read_host_argument<Prepare>(R"({"home":"/h","x":1})");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message, "runtime unavailable");
}

}  // namespace
}  // namespace vorn::records
