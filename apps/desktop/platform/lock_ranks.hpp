#pragma once

// The ranks of the desktop's ordered locks, outer first: a thread holding one of
// them takes only higher-ranked ones (checked in debug builds, common/named_lock.hpp).
// The rank belongs to the lock, not to its name: the relay task lock names "event
// stream state" too. The gaps leave room for the locks that sit between these.

#include "common/named_lock.hpp"

namespace vorn::desktop::lock_ranks {

// "Events identity barrier", owned by the session manager.
inline constexpr LockRank kIdentityBarrier = 10;
// The event relay's task slot.
inline constexpr LockRank kRelayTask = 20;
// "supervisor state".
inline constexpr LockRank kSupervisorState = 30;
inline constexpr LockRank kHardwareReading = 50;  // "hardware reading", the hardware identifiers' cache
// "session state", the session manager's own lock.
inline constexpr LockRank kSessionState = 60;
// "event stream state": a leaf, nothing is taken under it.
inline constexpr LockRank kEventStreamState = 100;

}  // namespace vorn::desktop::lock_ranks
