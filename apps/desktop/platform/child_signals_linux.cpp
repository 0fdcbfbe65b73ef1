/*
 * Builds posix_spawn attributes that unblock and reset signals in the child, keeping the first
 * error for the caller to check.
 */
#include "platform/child_signals_linux.hpp"

#include <signal.h>

namespace vorn::platform {

ChildSignalAttributes::ChildSignalAttributes() {
  error_ = posix_spawnattr_init(&attributes_);
  // Kept apart from `error_`, because a later step can fail while the attributes still need
  // destroying.
  made_ = error_ == 0;
  if (!made_) return;
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  // The dispositions of SIGKILL and SIGSTOP cannot be changed.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  error_ = posix_spawnattr_setsigmask(&attributes_, &none);
  if (error_ == 0) error_ = posix_spawnattr_setsigdefault(&attributes_, &all);
  if (error_ == 0) error_ = posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

ChildSignalAttributes::~ChildSignalAttributes() {
  if (made_) posix_spawnattr_destroy(&attributes_);
}

}  // namespace vorn::platform
