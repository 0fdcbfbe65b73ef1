/*
 * Turns status 503 into "native HTTP status 503", leaving out the body.
 */
#include "client/http_failure.hpp"

namespace vorn::client {

std::string http_failure_text(const HttpFailure& failure) {
  return std::string(kHttpFailurePrefix) + std::to_string(failure.status);
}

}  // namespace vorn::client
