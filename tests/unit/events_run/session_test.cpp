// The least session manager, the canonical UUID rule, and the lock-order checker
// over the real locks of the stream, the supervisor and the session manager.

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "events/session_manager.hpp"
#include "events/stream.hpp"
#include "session/session_manager.hpp"
#include "supervision_fixture.hpp"

namespace {

using namespace vorn::desktop;

// Default Parts are enough here: the manager then reports a signed-out principal and still has a
// barrier.
TEST(LeastSessionManager, answers_signed_out_and_takes_one_transition) {
  session::SessionManager manager{session::SessionManager::Parts{}};
  EXPECT_TRUE(std::holds_alternative<events::PrincipalSignedOut>(manager.events_principal()));
  ASSERT_NE(manager.events_barrier(), nullptr);
  EXPECT_EQ(manager.events_barrier()->name(), "Events identity barrier");

  int calls = 0;
  ASSERT_TRUE(manager.install_events_transition([&](bool) { ++calls; }));
  // The refused callback counts nothing, so the count of 1 at the end can come only from the first
  // one.
  const auto second = manager.install_events_transition([](bool) {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Events transition already installed");
  // The first callback stays.
  (*manager.principal_listener())(true);
  EXPECT_EQ(calls, 1);
}

TEST(CanonicalUuid, takes_versions_one_to_five_in_lower_case_with_the_rfc_variant) {
  const std::string v4 = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Changes one character of a valid UUID, so each refusal below has a single cause.
  auto with = [&](std::size_t at, char c) {
    std::string text = v4;
    text[at] = c;
    return text;
  };
  EXPECT_TRUE(events::is_canonical_uuid(v4));
  EXPECT_TRUE(events::is_canonical_uuid(with(14, '1')));
  EXPECT_TRUE(events::is_canonical_uuid(with(14, '5')));
  EXPECT_FALSE(events::is_canonical_uuid(with(14, '0')));
  EXPECT_FALSE(events::is_canonical_uuid(with(14, '6')));
  // Index 19 holds the variant digit, which must be 8, 9, a or b; in `v4` it is a.
  EXPECT_FALSE(events::is_canonical_uuid(with(19, 'c')));
  EXPECT_FALSE(events::is_canonical_uuid(with(0, 'F'))) << "upper case";
  EXPECT_FALSE(events::is_canonical_uuid(with(8, '0'))) << "no hyphen";
  EXPECT_FALSE(events::is_canonical_uuid(v4.substr(1)));
}

class LockOrder : public ::testing::Test, public SupervisionFixture {};

// The first two blocks must pass without aborting; the inversions run in child processes, because
// the checker ends the process.
TEST_F(LockOrder, the_order_holds_and_an_inversion_aborts_naming_both) {
  events::EventStream stream;
  session::SessionManager sessions{session::SessionManager::Parts{}};
  {
    // The order allowed is barrier, stream task, supervisor state, session state, stream state.
    // The session lock is taken and released inside events_principal().
    auto barrier = sessions.events_barrier()->lock_or_die();
    auto task = stream.lock_task();
    auto supervised = supervisor->lock_state();
    (void)sessions.events_principal();
    auto state = stream.lock_state();
  }
  // Released out of order, the record stays right: the next nesting is checked anew.
  {
    // Moving the guard into the inner braces releases the supervisor lock while the stream lock,
    // taken later, is still held.
    auto supervised = supervisor->lock_state();
    auto state = stream.lock_state();
    { [[maybe_unused]] auto moved = std::move(supervised); }
  }
  // This style starts the test program anew for the child instead of going on from a bare fork,
  // which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto state = stream.lock_state();
        auto supervised = supervisor->lock_state();
      },
      "lock order inverted: \"supervisor state\" taken while \"event stream state\" is held");
  // Task before state passed in the first block; the reverse aborts, and the message gives the
  // same name twice.
  EXPECT_DEATH(
      {
        auto state = stream.lock_state();
        auto task = stream.lock_task();
      },
      "\"event stream state\" taken while \"event stream state\" is held");
}

}  // namespace
