#pragma once

// How a diagnostics entry prints in a failed expectation.

#include <ostream>

#include "daemon/runtime_diagnostics.hpp"

namespace vorn::desktop::daemon {

inline void PrintTo(const RuntimeCheck& check, std::ostream* out) {
  *out << "{" << check.id << ", " << (check.ok ? "ok" : "failed") << ", " << check.code.value_or("-") << ", "
       << check.detail.value_or("-") << "}";
}

}  // namespace vorn::desktop::daemon
