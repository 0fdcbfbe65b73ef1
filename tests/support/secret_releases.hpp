#pragma once

// The secret buffers released while a test runs: where each was, how large, and
// whether it was all zeros by then. Releases may come from the blocking pool.
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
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

// Every secret buffer released while it lives: what it held just before the wiping
// release and whether it was all zeros when freed, paired by allocation.
struct ReleaseAudit {
  ReleaseAudit() {
    {
      const std::scoped_lock lock(released_mutex());
      releases().clear();
    }
    set_release_inspector(inspect);
    set_release_observer(observe);
  }
  ~ReleaseAudit() {
    set_release_inspector(nullptr);
    set_release_observer(nullptr);
  }
  ReleaseAudit(const ReleaseAudit&) = delete;
  ReleaseAudit& operator=(const ReleaseAudit&) = delete;

  // How many released buffers held `needle`, and whether each was all zeros when freed.
  [[nodiscard]] static std::pair<std::size_t, bool> holding(std::string_view needle) {
    const std::scoped_lock lock(released_mutex());
    std::size_t count = 0;
    bool all_zeros = true;
    for (const Release& r : releases()) {
      if (r.held.find(needle) == std::string::npos) continue;
      ++count;
      all_zeros = all_zeros && r.freed && r.zeros;
    }
    return {count, all_zeros};
  }

 private:
  struct Release {
    const unsigned char* data;
    std::string held;
    bool freed = false;
    bool zeros = false;
  };
  static std::vector<Release>& releases() {
    static std::vector<Release> r;
    return r;
  }
  static void inspect(const unsigned char* data, std::size_t length) {
    const std::scoped_lock lock(released_mutex());
    releases().push_back({data, std::string(reinterpret_cast<const char*>(data), length)});
  }
  // The allocation's own inspection is its last one not yet freed.
  static void observe(const unsigned char* data, std::size_t capacity) {
    bool zeros = true;
    for (std::size_t i = 0; i < capacity; ++i) zeros = zeros && data[i] == 0;
    const std::scoped_lock lock(released_mutex());
    for (auto r = releases().rbegin(); r != releases().rend(); ++r) {
      if (r->data != data || r->freed) continue;
      r->freed = true;
      r->zeros = zeros;
      break;
    }
  }
};

}  // namespace vorn::test
