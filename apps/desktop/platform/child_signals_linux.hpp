#pragma once

// The spawn attributes of every child this program starts through posix_spawn: no
// signal blocked and every disposition at its default, whatever the spawning thread
// blocks or ignores. The program holds SIGTERM and SIGINT from its first line, and
// the threads it starts before the framework takes them over keep them blocked; a
// child that inherited that would outlive a stop request.

#include <spawn.h>

namespace vorn::platform {

class ChildSignalAttributes {
 public:
  ChildSignalAttributes();
  ~ChildSignalAttributes();
  ChildSignalAttributes(const ChildSignalAttributes&) = delete;
  ChildSignalAttributes& operator=(const ChildSignalAttributes&) = delete;

  // 0, or the error number that kept the attributes from being made.
  [[nodiscard]] int error() const { return error_; }
  [[nodiscard]] const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
  int error_ = 0;
  bool made_ = false;
};

}  // namespace vorn::platform
