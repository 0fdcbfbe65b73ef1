/*
 * Makes the lock that guards the signed-in identity, and tests UUID text character by character,
 * so upper-case digits, braces and other lengths are refused.
 */
#include "events/session_manager.hpp"

#include <variant>

#include "platform/lock_ranks.hpp"

namespace vorn::desktop::events {

std::shared_ptr<IdentityBarrier> make_identity_barrier() {
  return std::make_shared<IdentityBarrier>(RankedName{kIdentityBarrierName, lock_ranks::kIdentityBarrier});
}

bool is_canonical_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // The loop has proved 36 characters with digits at both places, so neither index can miss.
  const char version = text[14], variant = text[19];
  return version >= '1' && version <= '5' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

}  // namespace vorn::desktop::events
