// The daemon status's JSON form and the daemon trail of the error reports.

#include <gtest/gtest.h>

#include "daemon/status.hpp"
#include "daemon/trail.hpp"

namespace {

using namespace vorn::desktop::daemon;

// Compares whole strings, so a change in key order fails just as a wrong value does. The quoted
// message also checks that quotation marks are escaped.
TEST(DaemonStatusJson, keeps_the_key_order_and_writes_only_what_is_there) {
  DaemonStatus full;
  full.state = DaemonState::failed;
  full.version = "0.3.21";
  full.base_url = "http://127.0.0.1:27100";
  full.pid = 42;
  full.managed = true;
  full.message = "say \"hi\"";
  full.code = "daemon.exited";
  full.detail = "d";
  full.slow = true;
  // Differs from the full status in two fields only. An absent pid drops its key, and a false slow
  // flag is left out too, whereas a false managed is still written, as the initial status shows.
  DaemonStatus no_pid = full;
  no_pid.pid.reset();
  no_pid.slow = false;
  const struct {
    const char* what;
    DaemonStatus status;
    const char* json;
  } cases[] = {
      {"every field", full,
       R"({"state":"failed","version":"0.3.21","base_url":"http://127.0.0.1:27100","pid":42,"managed":true,)"
       R"("message":"say \"hi\"","code":"daemon.exited","detail":"d","slow":true})"},
      {"no pid, not slow", no_pid,
       R"({"state":"failed","version":"0.3.21","base_url":"http://127.0.0.1:27100","managed":true,)"
       R"("message":"say \"hi\"","code":"daemon.exited","detail":"d"})"},
      {"initial", DaemonStatus{}, R"({"state":"starting","managed":false})"},
      {"trust refusal", trust_refusal(kUntrustedDaemonMessage),
       R"({"state":"failed","managed":false,"message":"Vorn cannot trust the background service that is running. )"
       R"(If someone else on this computer has Vorn open, they need to close it first. Otherwise close other Vorn )"
       R"(windows, then try again.","code":"daemon.untrusted"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status.serialize(), c.json) << c.what;
}

// Sets only what the trail tests vary. Passing {} as the code gives a status without one, which is
// not the same as an empty code.
DaemonStatus with(DaemonState state, std::optional<std::string> code, std::optional<std::string> message = {}) {
  DaemonStatus status;
  status.state = state;
  status.code = std::move(code);
  status.message = std::move(message);
  return status;
}

// Five records make three breadcrumbs. The second repeats starting without a code, and the fourth
// repeats failed with daemon.exited, so both are dropped; the fifth counts because its code
// differs although the state does not.
TEST(DaemonTrail, records_changes_of_state_and_code_only) {
  DaemonTrail trail;
  trail.record(with(DaemonState::starting, {}));
  trail.record(with(DaemonState::starting, {}, "another message"));  // a repeat
  trail.record(with(DaemonState::failed, "daemon.exited", "one"));
  trail.record(with(DaemonState::failed, "daemon.exited", "two"));  // only the message differs
  trail.record(with(DaemonState::failed, "daemon.untrusted"));
  const TrailState state = trail.snapshot();
  ASSERT_EQ(state.breadcrumbs.size(), 3u);
  EXPECT_EQ(state.breadcrumbs[0].message, "daemon starting");
  EXPECT_EQ(state.breadcrumbs[0].level, TrailBreadcrumb::Level::info);
  EXPECT_EQ(state.breadcrumbs[0].code, std::nullopt);
  // The text holds the code in brackets but not the status message "one", so messages do not reach
  // the trail here.
  EXPECT_EQ(state.breadcrumbs[1].message, "daemon failed (daemon.exited)");
  EXPECT_EQ(state.breadcrumbs[2].level, TrailBreadcrumb::Level::warning);
  EXPECT_EQ(state.breadcrumbs[2].code, "daemon.untrusted");
  EXPECT_EQ(state.breadcrumbs[2].type, "default");
  EXPECT_EQ(state.breadcrumbs[2].category, "daemon");
  // The last state and code are kept beside the breadcrumbs and match the newest record.
  EXPECT_EQ(state.last_state, "failed");
  EXPECT_EQ(state.last_code, "daemon.untrusted");
}

TEST(DaemonTrail, keeps_the_last_ten_of_eleven_changes) {
  DaemonTrail trail;
  for (int i = 0; i < 11; ++i) {
    // Even numbers record running without a code, odd ones stopped with c1, c3 and so on.
    // Neighbours always differ, so none of the eleven is dropped as a repeat.
    trail.record(i % 2 == 0 ? with(DaemonState::running, {}) : with(DaemonState::stopped, "c" + std::to_string(i)));
  }
  const TrailState state = trail.snapshot();
  ASSERT_EQ(state.breadcrumbs.size(), 10u);
  // The eleventh change pushes out the running entry of i = 0, which leaves c1 from i = 1 in
  // front. The newest, i = 10, is even and therefore running.
  EXPECT_EQ(state.breadcrumbs.front().message, "daemon stopped (c1)");
  EXPECT_EQ(state.breadcrumbs.back().message, "daemon running");
  EXPECT_EQ(state.last_state, "running");
  // The code belongs to the latest state: running has none, so the earlier c9 must not linger.
  EXPECT_EQ(state.last_code, std::nullopt);
}

}  // namespace
