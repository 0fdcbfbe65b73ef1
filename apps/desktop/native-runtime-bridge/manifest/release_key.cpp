/*
 * Produces the key text on each call; the environment lookup is compiled only where
 * VORN_TEST_HOOKS is defined.
 */
#include "manifest/release_key.hpp"

#ifdef VORN_TEST_HOOKS
#include "platform/environment.hpp"
#endif

namespace vorn::manifest {

std::string runtime_release_key() {
#ifdef VORN_TEST_HOOKS
  if (auto key = platform::environment_variable("VORN_TEST_RUNTIME_RELEASE_KEY")) return std::move(*key);
#endif
  return VORN_RUNTIME_RELEASE_KEY;
}

}  // namespace vorn::manifest
