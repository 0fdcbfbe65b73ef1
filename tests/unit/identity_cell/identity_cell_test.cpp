// The identity cell's load: one load for concurrent first callers, the back-off of
// failed loads on the supervision clock in test time, the stored failure, and the
// refusal after a failed key write.

#include "device/identity_cell.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <latch>
#include <string>
#include <thread>

#include "capture_log.hpp"
#include "device_identity/identity_check.hpp"
#include "identity_manager.hpp"
#include "manual_clock.hpp"

namespace vorn::desktop::device {
namespace {

using namespace std::chrono_literals;
using test::IdentityManagerHome;

constexpr std::string_view kTooFewIds =
    "cannot identify this device: fewer than two hardware identifiers (machine id, disk serial, CPU model, board "
    "serial) could be read";

// Counts only lines equal to the whole success message, so failed loads do not show up here; those
// are seen through failures_of.
std::size_t loads_logged(const CapturedLog& log) {
  const auto lines = log.lines();
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line == "INFO  vorn_desktop_lib::device: device id " + std::string(test::kFixtureDeviceId);
  }));
}

// The guard from lock_or_die is a temporary that lives until the end of the statement, so the
// count is read under the lock.
std::uint32_t failures_of(session::SessionManager& manager) {
  return manager.identity().current().ready_attempt.lock_or_die()->failed_attempts;
}

TEST(IdentityCell, two_first_callers_at_once_share_one_load_and_one_identity) {
  IdentityManagerHome home;
  CapturedLog log;
  // Neither thread goes on until both have arrived, which brings the two first calls as close
  // together as possible.
  std::latch start(2);
  // Each thread writes only its own element, and the elements are read after both joins, so they
  // need no lock.
  const DeviceIdentity* seen[2] = {nullptr, nullptr};
  auto call = [&](int i) {
    start.arrive_and_wait();
    auto identity = ensure_device_identity(home.manager());
    if (identity) seen[i] = &identity->get();
  };
  std::thread first(call, 0);
  std::thread second(call, 1);
  first.join();
  second.join();
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0], seen[1]);
  // Comparing addresses shows that callers get the identity stored in the cell and not a copy.
  EXPECT_EQ(seen[0], home.manager().identity().current().identity());
  EXPECT_EQ(seen[0]->device_id, test::kFixtureDeviceId);
  EXPECT_EQ(loads_logged(log), 1U);
  // A filled cell answers without a load, however often it is asked.
  EXPECT_EQ(&ensure_device_identity(home.manager())->get(), seen[0]);
  EXPECT_EQ(loads_logged(log), 1U);
}

// Loads fail from the start because SetUp leaves only the machine id readable; allow_load supplies
// the full hardware. Time moves only when a test advances the manual clock.
class IdentityBackOff : public ::testing::Test, public ManualTime {
 protected:
  void SetUp() override { *home.manager().lock_hardware() = test::machine_id_only(); }
  void allow_load() { *home.manager().lock_hardware() = test::fixture_hardware(); }

  IdentityManagerHome home;
  CapturedLog log;
};

TEST_F(IdentityBackOff, failed_loads_wait_two_four_then_eight_seconds_before_the_next) {
  // The message is the same whether a load ran or the stored failure was repeated, so the count
  // tells them apart: it rises only when a load was really tried.
  const auto expect_failure = [&](std::uint32_t failures) {
    const auto identity = ensure_device_identity(home.manager());
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error().message, kTooFewIds);
    EXPECT_EQ(failures_of(home.manager()), failures);
  };
  expect_failure(1);  // t = 0
  clock->advance(1999ms);
  expect_failure(1);  // within 2 s: no load
  clock->advance(1ms);
  expect_failure(2);  // t = 2 s
  clock->advance(3999ms);
  expect_failure(2);
  clock->advance(1ms);
  expect_failure(3);  // t = 6 s

  allow_load();
  // The third failure came at 6 s and its wait is 8 s, so at 13.9 s the old failure is still
  // returned although the hardware would now be enough. The load runs at 14 s.
  clock->advance(7900ms);
  expect_failure(3);  // 6 s + 7.9 s: the third failure's text, nothing loaded
  EXPECT_EQ(loads_logged(log), 0U);
  // A failed load leaves the slot empty, which is what allows a later try; a text put in the slot
  // would be final.
  EXPECT_EQ(home.manager().identity().current().slot(), nullptr);
  clock->advance(100ms);  // 6 s + 8 s
  const auto identity = ensure_device_identity(home.manager());
  ASSERT_TRUE(identity) << identity.error().message;
  EXPECT_EQ(identity->get().device_id, test::kFixtureDeviceId);
  EXPECT_EQ(loads_logged(log), 1U);
  EXPECT_FALSE(home.manager().identity().current().ready_attempt.lock_or_die()->last_error);
}

TEST_F(IdentityBackOff, the_delay_stops_at_sixty_seconds_and_a_clock_set_back_counts_as_no_time) {
  // Moves away from the start so that the clock can later be set back. The failure is recorded at
  // 10 s, and the step of -5 s then puts the clock at 5 s.
  clock->advance(10s);
  ASSERT_FALSE(ensure_device_identity(home.manager()));
  allow_load();
  clock->advance(-5s);  // before the failure's time
  const auto early = ensure_device_identity(home.manager());
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message, kTooFewIds);
  EXPECT_EQ(failures_of(home.manager()), 1U);
  EXPECT_EQ(loads_logged(log), 0U);

  // After 25 failures the wait is 60 s, not 2^20 times the base.
  home.manager().identity().current().ready_attempt.lock_or_die()->failed_attempts = 25;
  // The first 5 s only return to the failure's time of 10 s. The clock then stands at 69.999 s, 1
  // ms short of the 60 s wait, and the next step reaches it.
  clock->advance(5s + 59999ms);
  EXPECT_FALSE(ensure_device_identity(home.manager()));
  EXPECT_EQ(loads_logged(log), 0U);
  clock->advance(1ms);
  EXPECT_TRUE(ensure_device_identity(home.manager()));
  EXPECT_EQ(loads_logged(log), 1U);
}

TEST_F(IdentityBackOff, the_failure_count_saturates) {
  ASSERT_FALSE(ensure_device_identity(home.manager()));
  // This is the largest 32-bit value, so a plain increment would wrap to 0 and shorten the wait
  // again. Advancing by the 60 s maximum lets another load run and fail.
  home.manager().identity().current().ready_attempt.lock_or_die()->failed_attempts = 4294967295U;
  clock->advance(60s);
  ASSERT_FALSE(ensure_device_identity(home.manager()));
  EXPECT_EQ(failures_of(home.manager()), 4294967295U);
}

TEST_F(IdentityBackOff, a_failure_answered_within_the_back_off_keeps_the_load_s_pin_failure) {
  allow_load();
  // The length of 11 is needed because of the zero byte after the eight header characters; without
  // it the string would end there and lose the two braces.
  write_text(home.store() / "identity.bin", std::string("VORNSEC1\0{}", 11));
  // The clock stands still, so the first call loads and fails and the second is answered from the
  // stored failure. The count staying at 1 proves that, and the pin failure must survive along
  // with the message.
  for (std::uint32_t call = 0; call < 2; ++call) {
    const auto identity = ensure_device_identity(home.manager());
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error().message, "the saved device id cannot be used: it is damaged");
    EXPECT_EQ(identity.error().pin_failure, PinFailure::damaged);
    EXPECT_EQ(failures_of(home.manager()), 1U);
  }
}

TEST(IdentityCell, a_stored_failure_text_is_answered_without_a_load) {
  IdentityManagerHome home;
  CapturedLog log;
  ASSERT_TRUE(home.manager().identity().current().fill(std::string("identity disabled")));
  const auto identity = ensure_device_identity(home.manager());
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().message, "identity disabled");
  EXPECT_FALSE(identity.error().pin_failure);
  EXPECT_EQ(loads_logged(log), 0U);
  // A cell is filled once: a second fill returns false and leaves the first value in place.
  EXPECT_FALSE(home.manager().identity().current().fill(std::string("later")));
  EXPECT_EQ(std::get<std::string>(*home.manager().identity().current().slot()), "identity disabled");
}

TEST(IdentityCell, after_a_failed_key_write_the_loaded_identity_is_refused) {
  IdentityManagerHome home;
  ASSERT_TRUE(ensure_device_identity(home.manager()));
  home.manager().device_keys_write_failed() = true;
  const auto identity = ensure_device_identity(home.manager());
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().message,
            "the device identity is unusable until the app restarts (a device key write failed)");
  // The identity is still in the cell, so the refusal comes from the manager's flag, which is
  // consulted even when the cell is filled.
  EXPECT_NE(home.manager().identity().current().identity(), nullptr);
}

TEST(IdentityCell, the_current_cell_is_the_one_marked_after_a_replacement) {
  IdentityChain chain;
  EXPECT_EQ(&chain.current(), &chain.first());
  auto* added = new IdentityCell;
  IdentityCell* none = nullptr;
  // The exchange succeeds only while `next` is still null, so a cell that is already linked cannot
  // be overwritten.
  ASSERT_TRUE(chain.first().next.compare_exchange_strong(none, added));
  EXPECT_EQ(&chain.current(), &chain.first()) << "still marked";
  // Linking alone does not change the answer; the marks do. The new cell is marked before the old
  // one is unmarked, so that there is no moment without a marked cell.
  added->current = true;
  chain.first().current = false;
  EXPECT_EQ(&chain.current(), added);
}

}  // namespace
}  // namespace vorn::desktop::device
