#pragma once

// A slot set at most once, from any thread, and read without a lock once set: for
// a callback or an object installed once at set-up and read by every caller after.

#include <atomic>
#include <mutex>
#include <utility>

namespace vorn::fw {

template <class T>
class SetOnce {
 public:
  // True when this call set it, false when it was set already (the first value stays).
  bool set(T value) {
    bool now = false;
    std::call_once(once_, [&] {
      value_ = std::move(value);
      ready_.store(true, std::memory_order_release);
      now = true;
    });
    return now;
  }
  // The value, or null before it is set.
  [[nodiscard]] const T* get() const { return ready_.load(std::memory_order_acquire) ? &value_ : nullptr; }

 private:
  std::once_flag once_;
  std::atomic<bool> ready_{false};
  T value_{};
};

}  // namespace vorn::fw
