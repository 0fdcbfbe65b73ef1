// The problem codes: their JSON texts and log names in index order.

#include <gtest/gtest.h>

#include <string_view>

#include "signin/problem.hpp"

using namespace vorn::desktop::signin;

// The order of the rows is itself an expectation: each row's position is compared with its
// enumerator's number, so Offline must be 0 and Unavailable 14. Inserting or moving an enumerator
// shifts the ones after it and fails here. One appended after Unavailable needs its own row to be
// checked.
TEST(SigninProblems, TextsAndLogNamesKeepTheIndexOrder) {
  const struct {
    SigninProblem problem;
    std::string_view text;
    std::string_view log_name;
  } cases[] = {
      {SigninProblem::Offline, "offline", "Offline"},
      {SigninProblem::TimedOut, "timed_out", "TimedOut"},
      {SigninProblem::Cancelled, "cancelled", "Cancelled"},
      {SigninProblem::SignedOut, "signed_out", "SignedOut"},
      {SigninProblem::CliLogout, "cli_logout", "CliLogout"},
      {SigninProblem::RateLimited, "rate_limited", "RateLimited"},
      {SigninProblem::DeviceLimit, "device_limit", "DeviceLimit"},
      {SigninProblem::DeviceKeyConflict, "device_key_conflict", "DeviceKeyConflict"},
      {SigninProblem::DeviceKxConflict, "device_kx_conflict", "DeviceKxConflict"},
      {SigninProblem::DeviceNotMatched, "device_not_matched", "DeviceNotMatched"},
      {SigninProblem::DaemonUpdateRequired, "daemon_update_required", "DaemonUpdateRequired"},
      {SigninProblem::DaemonKeysUnreadable, "daemon_keys_unreadable", "DaemonKeysUnreadable"},
      {SigninProblem::Workspace, "workspace", "Workspace"},
      {SigninProblem::ServiceUnavailable, "service_unavailable", "ServiceUnavailable"},
      {SigninProblem::Unavailable, "unavailable", "Unavailable"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Guards the numbering apart from the texts, so a reordering is caught even if both lookups
    // were changed along with it.
    EXPECT_EQ(static_cast<std::size_t>(cases[i].problem), i);
    EXPECT_EQ(problem_text(cases[i].problem), cases[i].text);
    // The log name is spelled like the enumerator, unlike the snake-case JSON text.
    EXPECT_EQ(problem_log_name(cases[i].problem), cases[i].log_name);
  }
}
