#pragma once

// What the event stream needs of the session manager: the lock that guards the
// signed-in identity, the principal the stream may speak for, and the one callback
// that hears of a change of it. The session manager implements this interface and
// registers under it among the shared objects.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "events/stream.hpp"

namespace vorn::desktop::events {

inline constexpr std::string_view kIdentityBarrierName = "Events identity barrier";
inline constexpr std::string_view kTransitionInstalled = "Events transition already installed";

// Called after the principal was rebound: true when it differs from the one
// retained, false when the rebinding was forced with the principal unchanged.
using TransitionCallback = std::function<void(bool changed)>;

class SessionManager {
 public:
  virtual ~SessionManager() = default;

  // "Events identity barrier": held while the signed-in identity changes, and by
  // every identity check of the stream; first in the lock order.
  [[nodiscard]] virtual std::shared_ptr<IdentityBarrier> events_barrier() = 0;
  // The principal of the current session; takes and releases the session manager's
  // own lock.
  [[nodiscard]] virtual EventsPrincipal events_principal() = 0;
  // Installs the transition callback once: a second install fails with "Events
  // transition already installed".
  [[nodiscard]] virtual Result<void, std::string> install_events_transition(TransitionCallback callback) = 0;
};

// A new barrier, ranked first in the lock order.
[[nodiscard]] std::shared_ptr<IdentityBarrier> make_identity_barrier();

// 36 characters, "-" at 8, 13, 18 and 23, lower-case hexadecimal digits elsewhere,
// the version digit (at 14) 1 to 5 and the variant digit (at 19) 8, 9, a or b.
[[nodiscard]] bool is_canonical_uuid(std::string_view text);

}  // namespace vorn::desktop::events
