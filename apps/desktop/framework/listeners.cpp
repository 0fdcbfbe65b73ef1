/*
 * Keeps the page's listeners in a map keyed by event id; since ids only grow, the map's order is
 * the order of registration.
 */
#include "framework/listeners.hpp"

namespace vorn::fw {

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::uint64_t ListenerTable::add(PageListener listener) {
  const auto id = next_id_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

bool ListenerTable::remove(std::string_view event, std::uint64_t event_id) {
  auto it = listeners_.find(event_id);
  // Both must match: with id 1 registered for "a", removing id 1 for "b" changes nothing.
  if (it == listeners_.end() || it->second.event != event) return false;
  listeners_.erase(it);
  return true;
}

// Returns a copy of the ids, so the table may change while the caller goes through them. A
// listener's label plays no part here.
std::vector<std::uint64_t> ListenerTable::matching(std::string_view event) const {
  std::vector<std::uint64_t> ids;
  for (const auto& [id, listener] : listeners_) {
    if (listener.event == event) ids.push_back(id);
  }
  return ids;
}

}  // namespace vorn::fw
