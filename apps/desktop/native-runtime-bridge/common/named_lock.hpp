#pragma once

// A mutex that owns the state it guards and carries a name ("settings state",
// "supervisor state", ...). A holder that leaves by an exception poisons the lock;
// what a poisoned lock means is the owner's choice: `lock()` reports it as a value,
// `lock_or_die()` makes it an unrecoverable internal error.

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

namespace vorn {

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
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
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
    explicit Guard(NamedLock& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guard(NamedLock& owner, std::unique_lock<std::mutex> taken)
        : owner_(&owner), lock_(std::move(taken)), exceptions_(std::uncaught_exceptions()) {}

    NamedLock* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  template <class... Args>
  explicit NamedLock(std::string_view name, Args&&... args)
      : name_(name), value_(std::forward<Args>(args)...) {}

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

 private:
  std::string_view name_;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace vorn
