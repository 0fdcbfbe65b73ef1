#pragma once

// A mutex that owns the state it guards and carries a name ("settings state",
// "supervisor state", ...). A holder that leaves by an exception poisons the lock;
// what a poisoned lock means is the owner's choice: `lock()` reports it as a value,
// `lock_or_die()` makes it an unrecoverable internal error.
//
// A lock may carry a place in the program's lock order: a rank, outer locks lower,
// and two rules beyond it (a rank it is never taken under; being held alone). In
// debug builds every thread records the ranked locks it holds, and taking a ranked
// lock against its place ends the program naming both locks, so a test that
// inverts the order fails where it happens; so does beginning to wait for an
// asynchronous lock while holding a ranked one. Unranked locks are not checked.

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn {

// Outer locks have lower ranks; 0 is no rank.
using LockRank = unsigned;
inline constexpr LockRank kUnranked = 0;

// A lock's place in the lock order.
struct LockPlace {
  LockRank rank = kUnranked;
  // A rank this lock is never taken under, although it ranks above it.
  LockRank never_under = kUnranked;
  // Held alone: taken while no other ranked lock is held, and none is taken under it.
  bool alone = false;
};

// A lock's name with its place.
struct RankedName {
  std::string_view name;
  LockPlace place;
};

namespace lock_order {

#ifndef NDEBUG
struct Held {
  const void* lock;
  LockPlace place;
  std::string_view name;
};

inline std::vector<Held>& held_here() {
  thread_local std::vector<Held> held;
  return held;
}

// Ends the program: `lock` was taken (or, with `wait`, a wait for the asynchronous
// lock `lock` began) while `held` is held.
[[noreturn]] inline void inverted(std::string_view lock, std::string_view held, bool wait = false) {
  std::fprintf(stderr, "internal error: lock order inverted: %s\"%.*s\" %s while \"%.*s\" is held\n",
               wait ? "wait for " : "", static_cast<int>(lock.size()), lock.data(), wait ? "begun" : "taken",
               static_cast<int>(held.size()), held.data());
  std::abort();
}

// Whether `place` may be taken while `held` is held.
inline bool may_nest(const LockPlace& held, const LockPlace& place) {
  return held.rank < place.rank && !held.alone && !place.alone && held.rank != place.never_under;
}

// Ends the program when a held ranked lock forbids `place` (for a lock that was
// waited for: a try that never waits cannot deadlock); then records the lock.
inline void acquire(const void* lock, const LockPlace& place, std::string_view name, bool waited = true) {
  if (place.rank == kUnranked) return;
  auto& held = held_here();
  for (const Held& h : held) {
    if (waited && !may_nest(h.place, place)) inverted(name, h.name);
  }
  held.push_back({lock, place, name});
}

inline void release(const void* lock, const LockPlace& place) {
  if (place.rank == kUnranked) return;
  auto& held = held_here();
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    if (it->lock == lock) {
      held.erase(std::next(it).base());
      return;
    }
  }
}

// Ends the program when a ranked lock is held as a wait for the asynchronous lock
// `awaited` begins: the suspended task would keep the ranked lock across a
// co_await, blocking every thread that needs it, and may resume on another thread.
inline void before_async_wait(std::string_view awaited) {
  const auto& held = held_here();
  if (!held.empty()) inverted(awaited, held.back().name, true);
}
#else
inline void acquire(const void*, const LockPlace&, std::string_view, bool = true) {}
inline void release(const void*, const LockPlace&) {}
inline void before_async_wait(std::string_view) {}
#endif

}  // namespace lock_order

struct LockPoisoned {
  std::string_view name;
};

template <class T>
class NamedLock {
 public:
  class Guard {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;

    ~Guard() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true, std::memory_order_release);
      lock_order::release(owner_, owner_->place_);
    }

    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    const T& operator*() const { return owner_->value_; }
    const T* operator->() const { return &owner_->value_; }

    // Marks the lock poisoned explicitly: for a holder that found the guarded
    // state broken half-way without an exception.
    void poison() { owner_->poisoned_.store(true, std::memory_order_release); }

    // Waits on `changed` until `done()` holds, the lock released while it waits.
    template <class Predicate>
    void wait(std::condition_variable& changed, Predicate done) {
      changed.wait(lock_, std::move(done));
    }

   private:
    friend class NamedLock;
    // The order is checked before the mutex is taken: an inversion ends the program
    // even when it would not deadlock this time.
    explicit Guard(NamedLock& owner)
        : owner_(&owner), lock_(checked(owner)), exceptions_(std::uncaught_exceptions()) {}
    Guard(NamedLock& owner, std::unique_lock<std::mutex> taken)
        : owner_(&owner), lock_(std::move(taken)), exceptions_(std::uncaught_exceptions()) {
      lock_order::acquire(owner_, owner_->place_, owner_->name_, false);
    }

    static std::unique_lock<std::mutex> checked(NamedLock& owner) {
      lock_order::acquire(&owner, owner.place_, owner.name_);
      return std::unique_lock<std::mutex>(owner.mutex_);
    }

    NamedLock* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  template <class... Args>
  explicit NamedLock(std::string_view name, Args&&... args)
      : name_(name), value_(std::forward<Args>(args)...) {}
  // A ranked lock: checked against the lock order in debug builds.
  template <class... Args>
  explicit NamedLock(RankedName ranked, Args&&... args)
      : name_(ranked.name), place_(ranked.place), value_(std::forward<Args>(args)...) {}

  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  [[nodiscard]] std::expected<Guard, LockPoisoned> lock() {
    Guard guard(*this);
    if (poisoned_.load(std::memory_order_acquire)) {
      return std::unexpected(LockPoisoned{name_});
    }
    return guard;
  }

  // The lock when it is free and not poisoned; nothing when any holder has it,
  // one on this very thread included, or when it is poisoned. For a caller that
  // must refuse rather than wait on itself.
  [[nodiscard]] std::optional<Guard> try_lock() {
    std::unique_lock<std::mutex> taken(mutex_, std::try_to_lock);
    if (!taken.owns_lock() || poisoned()) return std::nullopt;
    return Guard(*this, std::move(taken));
  }

  // For the locks whose poisoning is an unrecoverable internal error.
  [[nodiscard]] Guard lock_or_die() {
    auto guard = lock();
    if (!guard) {
      std::fprintf(stderr, "internal error: lock \"%.*s\" poisoned by a failed holder\n",
                   static_cast<int>(name_.size()), name_.data());
      std::abort();
    }
    return std::move(*guard);
  }

  [[nodiscard]] bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  [[nodiscard]] std::string_view name() const { return name_; }
  [[nodiscard]] LockRank rank() const { return place_.rank; }

 private:
  std::string_view name_;
  LockPlace place_;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace vorn
