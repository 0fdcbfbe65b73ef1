#pragma once

// The account service's origin as the build configures it: every account-service
// client of the program is pointed at it, and the sync key reset compares a
// client's origin with it.

#include <optional>
#include <string>

namespace vorn::desktop::cloud {

// The build's origin; in test builds VORN_TEST_ACCOUNT_SERVICE, when set and not empty, replaces
// it, and the test seam below replaces both.
[[nodiscard]] std::string builtin_account_service();

#ifdef VORN_TEST_HOOKS
// Moves only what builtin_account_service answers, so a client built for another
// origin stays pointed there; nullopt restores the configured value.
void set_builtin_account_service_for_tests(std::optional<std::string> origin);
#endif

}  // namespace vorn::desktop::cloud
