#include "platform/file_lock.hpp"

#include <sys/file.h>

#include <cerrno>

namespace vorn::platform {

// flock only: classic fcntl record locks belong to the process (a second open in
// this process would not be refused), and flock does not see OFD locks.
Result<void, OsError> lock_exclusive_now(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno != EINTR) return fail(last_os_error());
  }
}

bool held_by_another(OsError error) { return error.code == EWOULDBLOCK; }

}  // namespace vorn::platform
