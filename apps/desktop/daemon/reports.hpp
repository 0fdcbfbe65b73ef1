#pragma once

// The error reports of daemon supervision. Each goes out through the process's
// report client, in a scope of its own, and only while reports are switched on.

#include <cstdint>
#include <string_view>

namespace vorn::desktop::daemon {

// One report of a runtime check that failed before a daemon start, with the
// check's status code. Nothing happens while reports are off.
void report_runtime_check_failure(std::string_view code);

// One report of a daemon child that ended with a non-zero code, with what it wrote
// to its standard error and, when that holds a runtime failure line, the line's
// fields. Nothing happens while reports are off.
void report_daemon_exit(std::int32_t code, std::string_view captured);

}  // namespace vorn::desktop::daemon
