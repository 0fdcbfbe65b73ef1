#pragma once

// The daemon trail of the error reports: the last recorded daemon state and status
// code (the reports' daemon_state and daemon_status_code tags) and the last ten
// changes as breadcrumbs. The supervisor feeds it with every status it stores,
// holding "supervisor state"; the trail's own lock "daemon trail" is taken inside.

#include <chrono>
#include <deque>
#include <optional>
#include <string>

#include "common/named_lock.hpp"
#include "daemon/status.hpp"

namespace vorn::desktop::daemon {

struct TrailBreadcrumb {
  enum class Level { info, warning };

  std::string type = "default";
  std::string category = "daemon";
  std::string message;              // "daemon {}" or "daemon {} ({})"
  Level level = Level::info;        // warning for a failed state
  std::chrono::system_clock::time_point timestamp;
  std::optional<std::string> code;  // the data's one member; none: empty data

  friend bool operator==(const TrailBreadcrumb&, const TrailBreadcrumb&) = default;
};

struct TrailState {
  std::optional<std::string> last_state;
  std::optional<std::string> last_code;
  std::deque<TrailBreadcrumb> breadcrumbs;  // oldest first, at most kTrailLength
};

inline constexpr std::size_t kTrailLength = 10;

class DaemonTrail {
 public:
  // Records the status's state and code unless they repeat the last recorded pair;
  // its other fields are not part of the trail. Never fails: a poisoned trail
  // records nothing.
  void record(const DaemonStatus& status);

  // A copy for the report hook (empty when the lock is poisoned).
  [[nodiscard]] TrailState snapshot();

 private:
  NamedLock<TrailState> state_{"daemon trail"};
};

// The program's one trail.
[[nodiscard]] DaemonTrail& process_daemon_trail();

}  // namespace vorn::desktop::daemon
