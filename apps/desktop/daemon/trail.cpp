/*
 * Turns each stored daemon status into a breadcrumb when its state or code differs from the last
 * recorded pair, and hands out copies of the result. Both methods work under the trail's lock, so
 * a snapshot never shows a half-made record.
 */
#include "daemon/trail.hpp"

namespace vorn::desktop::daemon {

void DaemonTrail::record(const DaemonStatus& status) {
  const std::string state(state_text(status.state));
  auto guard = state_.lock();
  if (!guard) return;
  TrailState& trail = **guard;
  if (trail.last_state == state && trail.last_code == status.code) return;
  TrailBreadcrumb crumb;
  crumb.message = status.code ? "daemon " + state + " (" + *status.code + ")" : "daemon " + state;
  crumb.level = status.state == DaemonState::failed ? TrailBreadcrumb::Level::warning : TrailBreadcrumb::Level::info;
  crumb.timestamp = std::chrono::system_clock::now();
  crumb.code = status.code;
  // The new crumb goes in first, so an eleventh one pushes out the oldest.
  trail.breadcrumbs.push_back(std::move(crumb));
  while (trail.breadcrumbs.size() > kTrailLength) trail.breadcrumbs.pop_front();
  trail.last_state = state;
  trail.last_code = status.code;
}

TrailState DaemonTrail::snapshot() {
  auto guard = state_.lock();
  return guard ? **guard : TrailState{};
}

DaemonTrail& process_daemon_trail() {
  static DaemonTrail trail;
  return trail;
}

}  // namespace vorn::desktop::daemon
