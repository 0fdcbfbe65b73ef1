#pragma once

// Test-build seam of the child monitor.

#ifdef VORN_TEST_HOOKS
#include <optional>

namespace vorn::desktop::daemon {

// Makes every following exit query of a tracked child fail with this errno (none:
// the real query again).
void set_child_exit_query_fault_for_tests(std::optional<int> error);

}  // namespace vorn::desktop::daemon
#endif
