// A shared object the delivery code cannot run without: its absence is a broken
// set-up, which stops the program.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace vorn::desktop::delivery_guard {

template <class T>
std::shared_ptr<T> required(std::shared_ptr<T> object, const char* what, const char* name) {
  if (!object) {
    std::fprintf(stderr, "internal error: %s without a %s\n", what, name);
    std::abort();
  }
  return object;
}

}  // namespace vorn::desktop::delivery_guard
