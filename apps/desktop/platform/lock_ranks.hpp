#pragma once

// The places of the desktop's ordered locks, outer first: a thread holding one of
// them takes only higher-ranked ones (checked in debug builds, common/named_lock.hpp).
// The place belongs to the lock, not to its name: the relay task lock names "event
// stream state" too. The gaps leave room for the locks that sit between these.
//
// The asynchronous locks come before all of these, held across waits: the sign-in
// run lock, then the session manager's `cycle_lock`, then its `operations`; no wait
// for one of them begins while a lock of this header is held.

#include "common/named_lock.hpp"

namespace vorn::desktop::lock_ranks {

// "Events identity barrier", owned by the session manager.
inline constexpr LockPlace kIdentityBarrier{.rank = 10};
// The event relay's task slot.
inline constexpr LockPlace kRelayTask{.rank = 20};
// "supervisor state".
inline constexpr LockPlace kSupervisorState{.rank = 30};
// "ready attempt" of an identity cell and "hardware reading": never under the
// barrier, whose holder reads a filled identity slot without a lock.
inline constexpr LockPlace kReadyAttempt{.rank = 40, .never_under = kIdentityBarrier.rank};
inline constexpr LockPlace kHardwareReading{.rank = 50, .never_under = kIdentityBarrier.rank};
// "session state", the session manager's own lock.
inline constexpr LockPlace kSessionState{.rank = 60};

// The leaves share one rank: nothing is taken under a leaf, another leaf included.
// Inside "session state" where both are held, never around it.
inline constexpr LockRank kLeaf = 100;
inline constexpr LockPlace kHandoverBlocker{.rank = kLeaf};
inline constexpr LockPlace kSyncVaultState{.rank = kLeaf};
// Held only to move the walk state out and back.
inline constexpr LockPlace kKxWalk{.rank = kLeaf};
inline constexpr LockPlace kCliLogoutNote{.rank = kLeaf};
inline constexpr LockPlace kEventStreamState{.rank = kLeaf};

// Held alone, with no other ordered lock.
inline constexpr LockPlace kSigninState{.rank = 200, .alone = true};
inline constexpr LockPlace kMigrationBudget{.rank = 210, .alone = true};

}  // namespace vorn::desktop::lock_ranks
