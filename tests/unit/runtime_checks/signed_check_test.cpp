// The signed runtime check of the payload of this version, and runtime_check_step's
// Error line and report for each way it fails.

#include <functional>

#include "runtime_checks_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorn::desktop::daemon;
using vorn::runtime::IoError;
using vorn::runtime::RuntimeCheckCode;

// The tests here share one pattern: alter the payload or leave it alone, run the check with
// run_task, then compare the returned error, the log and the recorded reports.
class SignedCheck : public RuntimeCheckFixture {
 protected:
  // A failed chmod must end the test here. A fatal assertion in SetUp keeps the test body from
  // running, so later refusals cannot come from a folder with other permissions.
  void SetUp() override { ASSERT_EQ(::chmod(resources.c_str(), 0700), 0); }

  // The log holds `count` lines, the last the Error line of the signed runtime check.
  void expect_refusal_line(const std::string& code, const std::string& detail, std::size_t count = 1) const {
    // The count is the total in the log, not the lines added by the last run, so a caller that
    // runs the check twice passes 2 the second time. A wrong count leaves the helper before back()
    // can touch an empty log, but the calling test goes on.
    ASSERT_EQ(log.lines().size(), count);
    // The compared part ends right after "error: ", so the error text that follows is not checked.
    // For a version mismatch the code is followed by ": signed runtime check refused (detail: -;
    // error: ".
    const std::string head = "ERROR vorn_desktop_lib::daemon: " + code + ": signed runtime check refused (detail: " +
                             detail + "; error: ";
    // On a line shorter than the head, substr returns what there is, so the comparison fails
    // instead of throwing.
    EXPECT_EQ(log.lines().back().substr(0, head.size()), head) << log.lines().back();
  }
};

TEST_F(SignedCheck, the_payload_of_this_version_verifies) {
  const auto runtime = run_task();
  ASSERT_TRUE(runtime) << log.lines().size();
  EXPECT_EQ(runtime->manifest.app_version, vorn::kVersion);
  EXPECT_EQ(daemon_program_path(*runtime), payload.path() / "vornd");
  // Success must be silent: neither a log line nor a report.
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(recorded().empty());
}

TEST_F(SignedCheck, a_manifest_naming_another_version_is_a_version_mismatch_without_detail) {
  payload.manifest().app_version = "0.0.1";
  // Signing comes after the edit so that the version is the only thing wrong; with the old
  // signature the check could refuse for another reason.
  payload.sign();
  const auto runtime = run_task();
  ASSERT_FALSE(runtime);
  EXPECT_EQ(runtime.error(), StartError::runtime("runtime.version_mismatch", std::nullopt));
  // An error without detail is logged with "-" in its place.
  expect_refusal_line("runtime.version_mismatch", "-");
  expect_one_report("runtime.version_mismatch");
}

TEST_F(SignedCheck, a_changed_payload_byte_is_tampering_and_no_payload_folder_a_missing_payload) {
  const fs::path module = payload.path() / "better_sqlite3.node";
  const std::string original = read_text(module);
  std::string changed = original;
  // Flipping the lowest bit of the first byte keeps the file's length, so only its content can
  // give the change away.
  changed[0] ^= 1;
  // The order matters: the first change writes into the payload folder and the second removes that
  // folder. Nothing is restored between the two.
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { write_text(module, changed); }, "runtime.payload_tampered"},
      {[&] { fs::remove_all(payload.path()); }, "runtime.payload_missing"},
  };
  // The log and the reports pile up over both runs, so the expected totals are 1 and then 2.
  std::size_t count = 0;
  for (const auto& [change, code] : cases) {
    change();
    const auto runtime = run_task();
    ASSERT_FALSE(runtime);
    ASSERT_TRUE(runtime.error().as_runtime());
    EXPECT_EQ(runtime.error().as_runtime()->code, code);
    ++count;
    // The detail is taken from the returned error, which ties the log line to the error without
    // fixing the wording of the detail.
    expect_refusal_line(code, runtime.error().as_runtime()->detail.value_or("-"), count);
    ASSERT_EQ(recorded().size(), count);
    EXPECT_EQ(recorded().back().tag("daemon_status_code"), code);
  }
}

TEST(RuntimeCheckStep, errors_give_their_code_and_detail_and_others_the_unknown_code_with_their_text) {
  CapturedLog log;
  using vorn::runtime::Diagnosed;
  static constexpr vorn::runtime::FixedText kDenied = "repair_denied";
  static constexpr vorn::runtime::FixedText kIncomplete = "repair_incomplete";
  Diagnosed denied;
  denied.reason = kDenied;
  denied.typed = vorn::runtime::RuntimeCheckError{RuntimeCheckCode::HomeRepairFailed, "/home/x"};
  // Both errors carry the same typed code, HomeRepairFailed, and differ only in their reason. The
  // reason decides the final code: "repair_denied" gives runtime.home_repair_denied,
  // "repair_incomplete" gives runtime.home_repair_failed.
  Diagnosed failed = denied;
  failed.reason = kIncomplete;
  const IoError plain(vorn::runtime::ErrorKind::Other, std::string("disk on fire"));
  const std::pair<IoError, StartError> cases[] = {
      {vorn::runtime::runtime_error(RuntimeCheckCode::PayloadMissing, "runtime"),
       StartError::runtime("runtime.payload_missing", "runtime")},
      {IoError(vorn::runtime::ErrorKind::PermissionDenied, denied),
       StartError::runtime("runtime.home_repair_denied", "/home/x")},
      {IoError(vorn::runtime::ErrorKind::PermissionDenied, failed),
       StartError::runtime("runtime.home_repair_failed", "/home/x")},
      {plain, StartError::runtime("runtime.unknown", vorn::runtime::display_text(plain))},
  };
  for (const auto& [error, expected] : cases) EXPECT_EQ(runtime_check_step("data folder check", error), expected);
  // One line per call, so index 3 belongs to the last case, the plain error. Having no code of its
  // own, it shows its text twice, as detail and as error.
  ASSERT_EQ(log.lines().size(), 4U);
  EXPECT_EQ(log.lines()[3], "ERROR vorn_desktop_lib::daemon: runtime.unknown: data folder check refused (detail: " +
                                vorn::runtime::display_text(plain) + "; error: " + vorn::runtime::display_text(plain) +
                                ")");
}

}  // namespace
