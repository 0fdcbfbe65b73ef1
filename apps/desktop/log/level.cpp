/*
 * Turns levels into their printed names and finds the lowest level written for a target by
 * scanning the whole table. Entry order matters only when two entries carry the same target: the
 * first one then wins.
 */
#include "log/level.hpp"

#include <atomic>

namespace vorn::desktop::log {

#ifdef VORN_TEST_HOOKS
namespace {
std::atomic<bool> g_debug_for_tests{false};
}  // namespace

void write_debug_for_tests(bool on) { g_debug_for_tests.store(on, std::memory_order_relaxed); }
bool debug_written_for_tests() { return g_debug_for_tests.load(std::memory_order_relaxed); }
#endif

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

Level lowest_level(std::string_view target, std::span<const LevelEntry> table, Level fallback) {
  std::size_t best_length = 0;
  bool found = false;
  Level best = fallback;
  for (const auto& entry : table) {
    // With the 16-character entry "vorn_desktop_lib", the target "vorn_desktop_lib::log" leaves
    // "::log" and matches, while "vorn_desktop_library" leaves "rary" and does not.
    const bool matches =
        target == entry.target ||
        (target.starts_with(entry.target) && target.substr(entry.target.size()).starts_with("::"));
    if (matches && (!found || entry.target.size() > best_length)) {
      found = true;
      best_length = entry.target.size();
      best = entry.lowest;
    }
  }
  return best;
}

}  // namespace vorn::desktop::log
