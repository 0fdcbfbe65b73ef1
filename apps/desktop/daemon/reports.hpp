#pragma once

// The error reports of daemon supervision. Each goes out through the process's
// report client, in a scope of its own, and only while reports are switched on.

#include <string_view>

namespace vorn::desktop::daemon {

// One report of a runtime check that failed before a daemon start, with the
// check's status code. Nothing happens while reports are off.
void report_runtime_check_failure(std::string_view code);

}  // namespace vorn::desktop::daemon
