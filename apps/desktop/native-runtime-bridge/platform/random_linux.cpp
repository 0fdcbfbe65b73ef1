/*
 * Fills the caller's buffer from getrandom, which may deliver fewer bytes than asked, so the loop
 * continues behind those already written.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace vorn::platform {

Result<void, OsError> fill_random(std::span<unsigned char> into) {
  while (!into.empty()) {
    const ssize_t n = ::getrandom(into.data(), into.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    into = into.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace vorn::platform
