/*
 * Exercises NamedLock as a mutex that owns its state and can become poisoned, after which lock()
 * returns an error carrying the lock's name. Poison comes from an exception leaving the holder's
 * scope or from an explicit poison() on the guard.
 */
#include "common/named_lock.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace vorn {
namespace {

TEST(NamedLock, guards_its_state_across_threads) {
  NamedLock<int> counter("counter state", 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        auto guard = counter.lock();
        ASSERT_TRUE(guard);
        // The first `*` unwraps the result of lock(), the second reaches the int behind the guard.
        ++**guard;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(**counter.lock(), 4000);
}

TEST(NamedLock, holder_failing_by_exception_poisons_it) {
  NamedLock<int> state("settings state", 1);
  try {
    auto guard = state.lock();
    **guard = 2;
    // Unwinding destroys the guard before the catch block runs, so the lock is already released
    // and poisoned by then.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(state.poisoned());
  auto again = state.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().name, "settings state");
}

TEST(NamedLock, normal_release_does_not_poison) {
  NamedLock<int> state("lease state", 1);
  { auto guard = state.lock(); }
  EXPECT_FALSE(state.poisoned());
}

TEST(NamedLock, explicit_poison_is_seen_by_later_holders) {
  NamedLock<int> state("lease state", 1);
  // The temporary guard ends with this statement, so the next lock() on the same thread does not
  // wait for it.
  state.lock()->poison();
  EXPECT_FALSE(state.lock().has_value());
}

TEST(NamedLockDeathTest, lock_or_die_on_poisoned_lock_is_fatal) {
  NamedLock<int> state("supervisor state", 0);
  state.lock()->poison();
  EXPECT_DEATH({ auto g = state.lock_or_die(); }, "lock \"supervisor state\" poisoned");
}

}  // namespace
}  // namespace vorn
