// The failure line read back from a daemon's standard error, and the status of a
// failed daemon's exit.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <optional>
#include <string>

#include "capture_log.hpp"
#include "daemon/exit_status.hpp"
#include "daemon/failure.hpp"
#include "runtime_error/failure_vocabulary.hpp"
#include "runtime_error/runtime_error.hpp"

namespace {

using vorn::desktop::daemon::classify_daemon_exit;
using vorn::desktop::daemon::parse_runtime_failure;
using vorn::desktop::daemon::RuntimeFailure;

// Ends with the opening bracket, so each case supplies its own fields and closing bracket.
const std::string kMarker = "Verified native runtime is unavailable. [";
// Built from kMarker, which must stay above it: globals of one file are initialised in the order
// they are written. The os and kind fields are accepted by the parser but have no place in the
// expected record.
const std::string kRepairDenied =
    kMarker +
    "op=runtimePrepare check=admit.home class=runtime.home_repair_failed reason=repair_denied os=5 "
    "kind=PermissionDenied]";

// An expected nullopt means the whole line is refused; an empty member inside a record means only
// that this field was absent or its value unknown.
struct ParseCase {
  const char* name;
  std::string text;
  std::optional<RuntimeFailure> expected;
};

// The last failure line decides, and an unreadable last one is not replaced by an earlier good
// one. An unknown check or class is dropped and the rest kept, while an unknown operation or key
// refuses the line. Repeats are refused for known values: class=runtime.nope before
// class=runtime.unknown yields runtime.unknown, but runtime.unknown twice yields nothing.
TEST(ParseRuntimeFailure, reads_only_whole_lines_of_known_fields) {
  const RuntimeFailure repair{"runtimePrepare", "admit.home", "runtime.home_repair_failed", "repair_denied"};
  const ParseCase cases[] = {
      {"all fields", kRepairDenied, repair},
      {"CR LF after the line", kRepairDenied + "\r\n", repair},
      {"Unicode white space after the line", kRepairDenied + "\u00a0\u3000\t", repair},
      {"text after the bracket", kRepairDenied + " and more", std::nullopt},
      {"the last of two lines", kMarker + "op=runtimeClose]\nvornd: retry\n" + kRepairDenied + "\n", repair},
      {"the last line unreadable", kRepairDenied + "\n" + kMarker + "op=runtimeClose", std::nullopt},
      {"op alone", kMarker + "op=runtimeSetup]", RuntimeFailure{"runtimeSetup", {}, {}, {}}},
      {"no op", kMarker + "check=admit.home class=runtime.unknown]", std::nullopt},
      {"two blanks", kMarker + "op=runtimeSetup  check=admit.home]", std::nullopt},
      {"empty list", kMarker + "]", std::nullopt},
      {"no marker", "op=runtimeSetup]", std::nullopt},
      {"check in another letter case", kMarker + "op=runtimeSetup check=Admit.Home]",
       RuntimeFailure{"runtimeSetup", {}, {}, {}}},
      {"unknown class, then a known one", kMarker + "op=runtimeSetup class=runtime.nope class=runtime.unknown]",
       RuntimeFailure{"runtimeSetup", {}, "runtime.unknown", {}}},
      {"a known class twice", kMarker + "op=runtimeSetup class=runtime.unknown class=runtime.unknown]",
       std::nullopt},
      {"a known check twice", kMarker + "op=runtimeSetup check=home.cloud check=home.cloud]", std::nullopt},
      {"a known reason twice", kMarker + "op=runtimeSetup reason=busy reason=policy]", std::nullopt},
      {"unknown key", kMarker + "op=runtimeSetup colour=red]", std::nullopt},
      {"one-letter key", kMarker + "op=runtimeSetup x=1]", std::nullopt},
      {"field without =", kMarker + "op=runtimeSetup kind]", std::nullopt},
      {"operation not in the table", kMarker + "op=runtimeReboot]", std::nullopt},
      {"the bridge's unknown operation", kMarker + "op=unknown]", RuntimeFailure{"unknown", {}, {}, {}}},
      {"two op fields", kMarker + "op=runtimeSetup op=runtimeClose]", std::nullopt},
      {"downgrade refusal",
       kMarker + "op=runtimeSetup class=runtime.downgrade_refused kind=PermissionDenied registered=1.2.4 "
                 "installed=1.2.3]",
       RuntimeFailure{"runtimeSetup", {}, "runtime.downgrade_refused", {}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_runtime_failure(c.text), c.expected) << c.name;
  }
}

TEST(ParseRuntimeFailure, the_record_holds_the_programs_constants_not_the_input) {
  std::string text = kRepairDenied;
  const auto failure = parse_runtime_failure(text);
  ASSERT_TRUE(failure);
  const auto inside = [&](std::string_view view) {
    // Compares addresses, not contents: a view starting inside this buffer would dangle once the
    // caller's string is gone.
    return view.data() >= text.data() && view.data() < text.data() + text.size();
  };
  EXPECT_FALSE(inside(failure->op));
  EXPECT_FALSE(inside(*failure->check));
  EXPECT_FALSE(inside(*failure->error_class));
  EXPECT_FALSE(inside(*failure->reason));
}

// The parser drops a class it does not know, so a check code whose text is not among the known
// classes could lose its meaning on the way to the reader.
TEST(ParseRuntimeFailure, every_check_code_text_is_a_class_of_the_line) {
  // The cast relies on the codes being numbered from zero without gaps.
  for (std::size_t i = 0; i < vorn::runtime::kRuntimeCheckCodeCount; ++i) {
    const auto text = vorn::runtime::code_text(static_cast<vorn::runtime::RuntimeCheckCode>(i));
    EXPECT_NE(std::find(vorn::runtime::kFailureClasses.begin(), vorn::runtime::kFailureClasses.end(), text),
              vorn::runtime::kFailureClasses.end())
        << text;
  }
}

// The reason matters for one class only: runtime.home_repair_failed with repair_denied becomes
// runtime.home_repair_denied, and with busy or no reason keeps its name. A home registered
// elsewhere keeps its code even with a reason. Other classes shown here, and an exit without a
// failure line, become daemon.exited with the other message.
TEST(ClassifyDaemonExit, gives_the_runtime_home_codes_and_daemon_exited_otherwise) {
  const std::string could_not_start = "The background service could not start.";
  const std::string stopped = "The background service stopped unexpectedly.";
  struct Case {
    std::string detail;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"(exit code: 1): " + kRepairDenied, "runtime.home_repair_denied", could_not_start},
      {"(exit code: 1): " + kMarker + "op=runtimePrepare class=runtime.home_repair_failed reason=busy]",
       "runtime.home_repair_failed", could_not_start},
      {"(exit code: 1): " + kMarker + "op=runtimePrepare class=runtime.home_repair_failed]",
       "runtime.home_repair_failed", could_not_start},
      {"(exit code: 1): " + kMarker +
           "op=runtimePrepare check=admit.binding class=runtime.home_registered_elsewhere reason=busy]",
       "runtime.home_registered_elsewhere", could_not_start},
      {"(exit code: 1): " + kMarker + "op=runtimePrepare class=runtime.home_unprotected]", "daemon.exited",
       stopped},
      {"(exit code: 1): " + kMarker +
           "op=runtimeSetup class=runtime.downgrade_refused kind=PermissionDenied registered=1.2.4 installed=1.2.3]",
       "daemon.exited", stopped},
      {"(signal: 9 (SIGKILL))", "daemon.exited", stopped},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so the count of one line covers this call alone.
    const CapturedLog log;
    const auto status = classify_daemon_exit(c.detail);
    ASSERT_EQ(log.lines().size(), 1U);
    EXPECT_TRUE(log.lines()[0].find("vorn_desktop_lib::daemon") != std::string::npos) << log.lines()[0];
    EXPECT_TRUE(log.lines()[0].ends_with("vornd exited: " + c.detail)) << log.lines()[0];
    // The expected status is built by failed_status and compared whole, so fields beyond code and
    // message have to agree as well.
    auto expected = vorn::desktop::daemon::failed_status(c.code, c.message);
    EXPECT_EQ(status, expected) << c.detail;
  }
}

TEST(ExitStatus, texts_codes_and_requested_terminations) {
  using namespace vorn::desktop::daemon;
  // W_EXITCODE builds the raw status that wait returns, with the exit code in the second byte:
  // code 1 is the number 256. A bare signal number, as in the SIGKILL line, is the status of a
  // process killed by that signal.
  EXPECT_EQ(exit_status_text(W_EXITCODE(1, 0)), "exit code: 1");
  EXPECT_EQ(exit_status_text(W_EXITCODE(255, 0)), "exit code: 255");
  EXPECT_EQ(exit_status_text(SIGKILL), "signal: 9 (SIGKILL)");
  EXPECT_EQ(exit_code_of(W_EXITCODE(3, 0)), 3);
  // Death by a signal becomes the negative signal number, which cannot collide with an exit code
  // of 0 to 255.
  EXPECT_EQ(exit_code_of(SIGTERM), -15);
  struct Case {
    std::int32_t code;
    const char* hex;
    bool requested;
  };
  // The hex text is the 32-bit two's complement, so -9 reads 0xfffffff7. Negative codes follow the
  // signal rule above: SIGTERM, SIGINT and SIGHUP count as requested, SIGKILL does not. The value
  // 0xC000013A is too large for a signed 32-bit number, hence its cast; it becomes -1073741510.
  const Case cases[] = {
      {1, "0x00000001", false},
      {-9, "0xfffffff7", false},
      {-15, "0xfffffff1", true},
      {-2, "0xfffffffe", true},
      {-1, "0xffffffff", true},
      {static_cast<std::int32_t>(0xC000013AU), "0xc000013a", true},
      {0x40010004, "0x40010004", true},
      {255, "0x000000ff", false},
  };
  // Both functions get every code, so the hex text is checked for requested and unrequested ends
  // alike.
  for (const auto& c : cases) {
    EXPECT_EQ(exit_code_hex(c.code), c.hex) << c.code;
    EXPECT_EQ(is_requested_termination(c.code), c.requested) << c.code;
  }
}

}  // namespace
