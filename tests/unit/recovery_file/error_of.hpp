#pragma once

#include <string>

#include "recovery_file/private_file.hpp"

// The sentence a call failed with, or a marker that it succeeded.
template <class T>
std::string error_of(const vorn::desktop::recovery_file::FileResult<T>& result) {
  return result ? std::string("(succeeded)") : result.error();
}
