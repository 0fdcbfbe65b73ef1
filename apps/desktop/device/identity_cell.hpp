#pragma once

// The session manager's device identity, as a chain of write-once cells. The first
// cell lives in the chain; a replaced identity (a new device id after a key
// conflict) is a new cell linked after the current one, which then becomes current.
// Cells, and references to the identities in them, stay valid until the chain goes,
// so a caller may keep the identity it was handed for as long as the manager lives.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "common/named_lock.hpp"
#include "device/identity.hpp"
#include "platform/lock_ranks.hpp"

namespace vorn::desktop::device {

inline constexpr RankedName kReadyAttemptLock{"ready attempt", lock_ranks::kReadyAttempt};

// The back-off of a cell's failed loads, behind its "ready attempt".
struct IdentityAttempt {
  std::optional<IdentityLoadError> last_error;
  std::chrono::steady_clock::time_point last_attempt{};  // supervision time of the last failure
  std::uint32_t failed_attempts = 0;                    // saturating
  std::uint64_t base_delay_ms = 2000;
};

class IdentityCell {
 public:
  // A filled slot: the identity, or a failure text in place of one.
  using Filled = std::variant<DeviceIdentity, std::string>;

  IdentityCell() = default;
  ~IdentityCell();
  IdentityCell(const IdentityCell&) = delete;
  IdentityCell& operator=(const IdentityCell&) = delete;

  // Null while empty. A filled slot never changes, so it is read without a lock.
  [[nodiscard]] const Filled* slot() const { return slot_.load(std::memory_order_acquire); }
  // The slot's identity; null when empty or holding a failure.
  [[nodiscard]] const DeviceIdentity* identity() const;
  // Fills an empty slot; false, and `value` dropped, when another caller was first.
  bool fill(Filled value);
  // Empties the slot of a cell no other thread can reach, handing its value back.
  [[nodiscard]] std::optional<Filled> take();

  std::atomic<bool> current{false};
  // Set once, by compare-and-swap; the chain owns the cell it points to.
  std::atomic<IdentityCell*> next{nullptr};
  NamedLock<IdentityAttempt> ready_attempt{kReadyAttemptLock};

 private:
  std::atomic<const Filled*> slot_{nullptr};
};

class IdentityChain {
 public:
  // One empty cell, current.
  IdentityChain();
  ~IdentityChain();
  IdentityChain(const IdentityChain&) = delete;
  IdentityChain& operator=(const IdentityChain&) = delete;

  [[nodiscard]] IdentityCell& first() { return first_; }
  // The first cell marked current, following the links from the first cell; the
  // last cell should a replacement be caught between its two marks.
  [[nodiscard]] IdentityCell& current();

 private:
  IdentityCell first_;
};

}  // namespace vorn::desktop::device
