#pragma once

// The secret buffers released while a test runs: where each was, how large, and
// whether it was all zeros by then. Releases may come from the blocking pool.
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/release_inspector.hpp"
#include "common/secret.hpp"

namespace vorn::test {

struct Released {
  const unsigned char* data;
  std::size_t capacity;
  bool zeros;
};

inline std::mutex& released_mutex() {
  static std::mutex m;
  return m;
}

inline std::vector<Released>& released() {
  static std::vector<Released> r;
  return r;
}

inline void observe_release(const unsigned char* data, std::size_t capacity) {
  bool zeros = true;
  for (std::size_t i = 0; i < capacity; ++i) zeros = zeros && data[i] == 0;
  const std::scoped_lock lock(released_mutex());
  released().push_back({data, capacity, zeros});
}

// Observes releases for its lifetime.
struct ReleaseLog {
  ReleaseLog() {
    {
      const std::scoped_lock lock(released_mutex());
      released().clear();
    }
    set_release_observer(observe_release);
  }
  ~ReleaseLog() { set_release_observer(nullptr); }
  ReleaseLog(const ReleaseLog&) = delete;
  ReleaseLog& operator=(const ReleaseLog&) = delete;

  // A zeroed buffer of at least `size` bytes was released.
  [[nodiscard]] static bool wiped_at_least(std::size_t size) {
    const std::scoped_lock lock(released_mutex());
    for (const Released& r : released()) {
      if (r.capacity >= size && r.zeros) return true;
    }
    return false;
  }

  // The allocation at `data` was released, and held only zeros by then.
  [[nodiscard]] static bool wiped(const unsigned char* data) {
    const std::scoped_lock lock(released_mutex());
    bool seen = false;
    for (const Released& r : released()) {
      if (r.data == data) seen = r.zeros;
    }
    return seen;
  }
};

inline std::vector<std::string>& released_texts() {
  static std::vector<std::string> r;
  return r;
}

inline void inspect_release(const unsigned char* data, std::size_t length) {
  const std::scoped_lock lock(released_mutex());
  released_texts().emplace_back(reinterpret_cast<const char*>(data), length);
}

// What the secret buffers released while it lives held just before their release
// wiped them.
struct ReleasedTexts {
  ReleasedTexts() {
    {
      const std::scoped_lock lock(released_mutex());
      released_texts().clear();
    }
    set_release_inspector(inspect_release);
  }
  ~ReleasedTexts() { set_release_inspector(nullptr); }
  ReleasedTexts(const ReleasedTexts&) = delete;
  ReleasedTexts& operator=(const ReleasedTexts&) = delete;

  // A buffer that held exactly `text` went through the wiping release.
  [[nodiscard]] static bool wiped(std::string_view text) {
    const std::scoped_lock lock(released_mutex());
    for (const std::string& r : released_texts()) {
      if (r == text) return true;
    }
    return false;
  }
};

}  // namespace vorn::test
