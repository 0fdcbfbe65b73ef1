#pragma once

// The page listeners of host events, as "plugin:event|listen" registers them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::fw {

// Event names: letters, digits, "-", "/", ":" and "_", as the host's events are named.
[[nodiscard]] bool valid_event_name(std::string_view name);

struct PageListener {
  std::string event;
  std::uint64_t handler = 0;              // the page's callback id
  std::optional<std::string> label;       // target {kind "AnyLabel", label}; none = {kind "Any"}
};

// Listeners of one webview's page. Event ids count up from 1 and are never reused
// while the page lives, so an unlisten for an old id cannot remove a newer one.
class ListenerTable {
 public:
  std::uint64_t add(PageListener listener);
  // Removes the listener only when it is registered for that event.
  bool remove(std::string_view event, std::uint64_t event_id);
  // The event ids that an event emitted to every target reaches, in registration order.
  [[nodiscard]] std::vector<std::uint64_t> matching(std::string_view event) const;
  // A new document starts with no listeners.
  void clear() { listeners_.clear(); }
  [[nodiscard]] std::size_t size() const { return listeners_.size(); }

 private:
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, PageListener> listeners_;
};

}  // namespace vorn::fw
