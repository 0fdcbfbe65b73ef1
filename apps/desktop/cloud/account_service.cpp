/*
 * Picks the account service origin: with VORN_TEST_HOOKS an override comes first, then a non-empty
 * environment variable, then the built-in value, which is the sole source in other builds.
 */
#include "cloud/account_service.hpp"

#ifdef VORN_TEST_HOOKS
#include <mutex>
#include <utility>

#include "platform/environment.hpp"
#endif

namespace vorn::desktop::cloud {

#ifdef VORN_TEST_HOOKS
namespace {

std::mutex origin_mutex;
std::optional<std::string> origin_override;

}  // namespace
#endif

std::string builtin_account_service() {
#ifdef VORN_TEST_HOOKS
  {
    const std::scoped_lock lock(origin_mutex);
    // The returned copy is made before the lock is released, so a concurrent setter cannot change
    // the string halfway. An override holding an empty string still wins, as only its presence is
    // tested.
    if (origin_override) return *origin_override;
  }
  if (auto origin = platform::environment_variable("VORN_TEST_ACCOUNT_SERVICE"); origin && !origin->empty()) {
    return *origin;
  }
#endif
  return VORN_ACCOUNT_SERVICE;
}

#ifdef VORN_TEST_HOOKS
// Passing nullopt removes the override, and the environment variable counts again.
void set_builtin_account_service_for_tests(std::optional<std::string> origin) {
  const std::scoped_lock lock(origin_mutex);
  origin_override = std::move(origin);
}
#endif

}  // namespace vorn::desktop::cloud
