#pragma once

// The one-line diagnostic rendering of a runtime error, put into the messages the
// bridge's entry points throw. It is built only from texts fixed in the program,
// decimal numbers, kind names and two validated version tokens: never a path, a
// user name or a message text.

#include <string>

#include "runtime_error/runtime_error.hpp"

namespace vorn::runtime {

[[nodiscard]] std::string format_diagnostics(const IoError& err);

}  // namespace vorn::runtime
