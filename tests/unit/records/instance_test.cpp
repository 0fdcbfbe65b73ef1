/*
 * Checks how a runtime instance record is read, written and compared, and how a lighter probe
 * answers whether a text belongs to a given generation. One JSON text and one struct describe the
 * same record; most cases make a single edit to that text and compare the outcome with an exact
 * error message or answer. The strict reader refuses unknown members, while the probe judges just
 * the schema and generation members and skips over the rest. Both sample forms have to change
 * together, because the reading and writing tests compare one against the other.
 */
#include "records/instance.hpp"

#include <gtest/gtest.h>

#include <string>

#include "read_helpers.hpp"

namespace vorn::records {
namespace {

using testing::FailureCase;
using testing::text_failure;

// Compact and in the order the writer emits, since the writing test compares it byte for byte with
// to_json. It is also the base for the edited cases, so changing a value here can leave a search
// string further down without a match.
constexpr std::string_view kInstanceText =
    R"({"schema":"vorn-runtime-instance/v1","install_id":"0123abcd-ef01-4abc-8def-0123456789ab",)"
    R"("generation":"9f1c2d3e-0000-4000-8000-00000000abcd","pid":4242,"started_at":"2031-07-04T09:05:03.5Z",)"
    R"("process_start":{"os":"linux","boot_id":"b0","start_ticks":"123"},)"
    R"("endpoint":{"host":"127.0.0.1","port":8123},"daemon_sha256":"dd"})";

// The same record as kInstanceText, built by hand rather than read, so a fault in the reader
// cannot hide in the expected value. It returns a new object on each call, which lets tests change
// their copy freely.
RuntimeInstance instance() {
  return RuntimeInstance{"vorn-runtime-instance/v1",
                         "0123abcd-ef01-4abc-8def-0123456789ab",
                         "9f1c2d3e-0000-4000-8000-00000000abcd",
                         4242,
                         "2031-07-04T09:05:03.5Z",
                         ProcessStart{ProcessStart::Linux{"b0", "123"}},
                         Endpoint{"127.0.0.1", 8123},
                         "dd"};
}

// Replaces the first match only, so the search text has to be specific enough to hit the intended
// member; "8123", for example, first occurs in the port. An empty replacement removes the match.
// If nothing matches, the expectation records a failure but does not stop, and replace then throws
// std::out_of_range because npos lies past the end.
std::string instance_with(std::string_view from, std::string_view to) {
  std::string s(kInstanceText);
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return s.replace(at, from.size(), to);
}

TEST(InstanceReading, reads_strictly_with_endpoint_and_process_start) {
  // Has to stay identical to the process_start member inside kInstanceText, because the cases use
  // it as search text to swap the whole member at once.
  const std::string ps = R"("process_start":{"os":"linux","boot_id":"b0","start_ticks":"123"})";
  // An empty message marks a text that must read. The rows with an array form of process_start
  // show how its length is counted: the tag is taken off first, so ["linux","b0"] is reported as
  // length 1 against 2 expected, and ["windows"] as length 0 against 1. With an empty array there
  // is no tag to take, which gives the missing `os` message instead. The port rows sit on the u16
  // limit: 65535 reads, 65536 does not, and 80.0 is refused for its type although its value would
  // fit.
  const FailureCase cases[] = {
      {"the record", std::string(kInstanceText), ""},
      {"ninth member", instance_with(R"("daemon_sha256")", R"("extra":1,"daemon_sha256")"),
       "unknown field `extra`, expected one of `schema`, `install_id`, `generation`, `pid`, `started_at`, "
       "`process_start`, `endpoint`, `daemon_sha256`"},
      {"no started_at", instance_with(R"("started_at":"2031-07-04T09:05:03.5Z",)", ""), "missing field `started_at`"},
      {"generation number", instance_with(R"("9f1c2d3e-0000-4000-8000-00000000abcd")", "7"),
       "invalid type: integer `7`, expected a string"},
      {"tag last", instance_with(ps, R"("process_start":{"boot_id":"b0","start_ticks":"123","os":"linux"})"), ""},
      {"windows with boot_id", instance_with(ps, R"("process_start":{"os":"windows","creation_filetime":"1","boot_id":"b"})"),
       "unknown field `boot_id`, expected `creation_filetime`"},
      {"linux with a stranger", instance_with(ps, R"("process_start":{"os":"linux","boot_id":"b","pid":"1"})"),
       "unknown field `pid`, expected `boot_id` or `start_ticks`"},
      {"tag capital", instance_with(ps, R"("process_start":{"os":"Windows","creation_filetime":"1"})"),
       "unknown variant `Windows`, expected `linux` or `windows`"},
      {"tag not a string", instance_with(ps, R"("process_start":{"os":1,"creation_filetime":"1"})"),
       "invalid type: integer `1`, expected variant identifier"},
      {"tag twice", instance_with(ps, R"("process_start":{"os":"windows","os":"windows","creation_filetime":"1"})"),
       "duplicate field `os`"},
      {"no tag", instance_with(ps, R"("process_start":{"creation_filetime":"1"})"), "missing field `os`"},
      {"variant field missing", instance_with(ps, R"("process_start":{"os":"linux","boot_id":"b0"})"),
       "missing field `start_ticks`"},
      {"variant field a number", instance_with(ps, R"("process_start":{"os":"windows","creation_filetime":133})"),
       "invalid type: integer `133`, expected a string"},
      {"array linux", instance_with(ps, R"("process_start":["linux","b0","123"])"), ""},
      {"array windows without its field", instance_with(ps, R"("process_start":["windows"])"),
       "invalid length 0, expected struct variant ProcessStart::Windows with 1 element"},
      {"array linux short", instance_with(ps, R"("process_start":["linux","b0"])"),
       "invalid length 1, expected struct variant ProcessStart::Linux with 2 elements"},
      {"empty array", instance_with(ps, R"("process_start":[])"), "missing field `os`"},
      {"process_start null", instance_with(ps, R"("process_start":null)"),
       "invalid type: null, expected internally tagged enum ProcessStart"},
      {"port 65535", instance_with("8123", "65535"), ""},
      {"port 65536", instance_with("8123", "65536"), "invalid value: integer `65536`, expected u16"},
      {"port -1", instance_with("8123", "-1"), "invalid value: integer `-1`, expected u16"},
      {"port 80.0", instance_with("8123", "80.0"), "invalid type: floating point `80.0`, expected u16"},
      {"port as text", instance_with("8123", R"("80")"), "invalid type: string \"80\", expected u16"},
      {"endpoint stranger", instance_with(R"("port":8123})", R"("port":8123,"scope":1})"),
       "unknown field `scope`, expected `host` or `port`"},
      {"endpoint short array", instance_with(R"({"host":"127.0.0.1","port":8123})", R"(["127.0.0.1"])"),
       "invalid length 1, expected struct Endpoint with 2 elements"},
      {"other host reads", instance_with("127.0.0.1", "localhost"), ""},
  };
  // Full messages are compared, so a change in wording, in the order of the expected names or in
  // the backquotes fails here as well.
  for (const auto& c : cases) EXPECT_EQ(text_failure<RuntimeInstance>(c.text), c.message) << c.what;

  // The table shows merely that these forms read without error. Comparing the results with
  // instance() also proves that a late tag and the array form put the values into the right
  // fields.
  const auto tag_last =
      RuntimeInstance::from_json(instance_with(ps, R"("process_start":{"boot_id":"b0","start_ticks":"123","os":"linux"})"));
  EXPECT_EQ(tag_last, instance());
  const auto array = RuntimeInstance::from_json(instance_with(ps, R"("process_start":["linux","b0","123"])"));
  EXPECT_EQ(array, instance());
}

TEST(InstanceWriting, compact_declared_order_with_tag_first) {
  // Pins the member order and the absence of white space, which a comparison after reading back
  // would not notice.
  EXPECT_EQ(instance().to_json(), kInstanceText);
  auto w = instance();
  // Switches the variant to cover the other tag. The searched fragment starts at process_start and
  // runs through endpoint, so it fixes the tag before its field and also the order of the two
  // neighbouring members.
  w.process_start.value = ProcessStart::Windows{"133000000000000000"};
  w.endpoint.host = "::1";
  EXPECT_NE(w.to_json().find(R"("process_start":{"os":"windows","creation_filetime":"133000000000000000"},)"
                             R"("endpoint":{"host":"::1","port":8123})"),
            std::string::npos);
  // The round trip covers the members that the fragment above leaves out.
  EXPECT_EQ(RuntimeInstance::from_json(w.to_json()), w);
  // This record uses camel-case member names, unlike the underscored names of the instance record.
  EXPECT_EQ((PreparedRuntime{"I", "/h", "G"}).to_json(), R"({"installId":"I","canonicalHome":"/h","generation":"G"})");
}

TEST(InstanceEquality, every_field_counts) {
  EXPECT_EQ(instance(), instance());
  auto port = instance();
  port.endpoint.port = 8124;
  EXPECT_NE(port, instance());
  // The new alternative holds "123", the same text as start_ticks in the sample, so the inequality
  // has to come from the kind of process start and not from its text.
  auto variant = instance();
  variant.process_start.value = ProcessStart::Windows{"123"};
  EXPECT_NE(variant, instance());
  auto ticks = instance();
  // std::get throws if the variant holds another alternative, so this relies on instance() being
  // built with the Linux one.
  std::get<ProcessStart::Linux>(ticks.process_start.value).start_ticks = "0123";  // texts, not numbers
  EXPECT_NE(ticks, instance());
}

// The probe has three outcomes: true when the generation matches, false when the record is well
// formed but belongs to another generation, and an error when the text cannot be judged. Callers
// must keep false and error apart.
TEST(InstanceProbe, answers_for_the_generation_and_tolerates_the_rest) {
  // Equal to the generation in kInstanceText, which makes the unedited record answer true and lets
  // the rows use it as search text.
  const std::string gen = "9f1c2d3e-0000-4000-8000-00000000abcd";
  struct Case {
    const char* what;
    std::string text;
    std::optional<bool> answer;  // none: the probe fails with `message`
    std::string message;
  };
  // Skipped members may be unknown, missing, repeated or of the wrong type, but their text still
  // has to be valid JSON: bad UTF-8 or an unfinished array inside pid is an error. Schema and
  // generation must each occur exactly once, and when both are missing the schema is reported. The
  // generation is matched whole, so one extra character gives false. The depth rows count the
  // outer object too: 126 nested arrays make 127 levels and pass, while 127 arrays make 128 and
  // fail.
  const Case cases[] = {
      {"the record", std::string(kInstanceText), true, ""},
      {"members in another order",
       R"({"endpoint":{"host":"::1","port":1},"generation":")" + gen + R"(","pid":"x","schema":"vorn-runtime-instance/v1"})",
       true, ""},
      {"another generation", instance_with(gen, "other"), false, ""},
      {"generation longer", instance_with(gen, gen + "0"), false, ""},
      {"ninth member", instance_with(R"("daemon_sha256")", R"("extra":{"a":[1,{"b":null}]},"daemon_sha256")"), true, ""},
      {"no started_at", instance_with(R"("started_at":"2031-07-04T09:05:03.5Z",)", ""), true, ""},
      {"repeated other member", instance_with(R"("pid":4242)", R"("pid":1,"pid":2)"), true, ""},
      {"repeated names inside a skipped member", instance_with(R"("pid":4242)", R"("pid":{"a":1,"a":[{"b":2,"b":3}]})"), true,
       ""},
      {"broken text inside a skipped member", instance_with(R"("pid":4242)", "\"pid\":[\"\xff\"]"), std::nullopt,
       "invalid unicode code point"},
      {"only the two", R"({"generation":")" + gen + R"(","schema":"vorn-runtime-instance/v1"})", true, ""},
      {"manifest schema", instance_with("vorn-runtime-instance/v1", "vorn-runtime-manifest/v1"), std::nullopt,
       "unexpected runtime-instance schema"},
      {"generation twice", instance_with(R"("pid")", R"("generation":")" + gen + R"(","pid")"), std::nullopt,
       "duplicate field `generation`"},
      {"schema twice", instance_with(R"("pid")", R"("schema":"vorn-runtime-instance/v1","pid")"), std::nullopt,
       "duplicate field `schema`"},
      {"generation number", instance_with(R"(")" + gen + R"(")", "7"), std::nullopt,
       "invalid type: integer `7`, expected a string"},
      {"no schema", R"({"generation":"g"})", std::nullopt, "missing field `schema`"},
      {"neither", R"({})", std::nullopt, "missing field `schema`"},
      {"no generation", R"({"schema":"vorn-runtime-instance/v1"})", std::nullopt, "missing field `generation`"},
      {"an array", R"(["vorn-runtime-instance/v1"])", std::nullopt,
       "invalid type: sequence, expected a runtime-instance JSON object"},
      {"trailing", std::string(kInstanceText) + "x", std::nullopt, "trailing characters"},
      {"broken skipped value", instance_with(R"("pid":4242)", R"("pid":[1,)"), std::nullopt, "expected value"},
      {"trailing comma", instance_with(R"(,"daemon_sha256":"dd"})", R"(,"daemon_sha256":"dd",})"), std::nullopt,
       "trailing comma"},
      {"byte-order mark", "\xef\xbb\xbf" + std::string(kInstanceText), std::nullopt, "expected value"},
      {"127 levels", instance_with(R"("pid":4242)", R"("pid":)" + std::string(126, '[') + std::string(126, ']')), true, ""},
      {"128 levels", instance_with(R"("pid":4242)", R"("pid":)" + std::string(127, '[') + std::string(127, ']')),
       std::nullopt, "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    const auto r = read_runtime_instance_fields(c.text, gen);
    // Stops the test when value and error are mixed up, because the lines below dereference the
    // result and the expected answer, or read the error, on the strength of this agreement. The
    // streamed message is evaluated on failure alone, and it asks for the error only if there is
    // no value.
    ASSERT_EQ(r.has_value(), c.answer.has_value()) << c.what << (r ? "" : ": " + r.error().message);
    if (r) {
      EXPECT_EQ(*r, *c.answer) << c.what;
    } else {
      EXPECT_EQ(r.error().message, c.message) << c.what;
    }
  }
}

}  // namespace
}  // namespace vorn::records
