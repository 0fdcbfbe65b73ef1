#pragma once

// Hands one target (an absolute folder path or a web address) to the desktop's
// opener: on Linux `xdg-open`, started directly with an argument vector (never
// through a shell, so nothing in the target is interpreted), stdin from /dev/null
// and no inherited descriptors beyond stdout and stderr. The opener may run for a
// long time (it can stay in the foreground of the program it starts), so it is not
// waited for here; it is reaped in the background.

#include <string>

#include "common/result.hpp"

namespace vorn::platform {

// Fails only when the opener cannot be started, with the system's message.
vorn::Result<void, std::string> shell_open(const std::string& target);

}  // namespace vorn::platform
