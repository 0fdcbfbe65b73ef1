#pragma once

// A daemon's reply as the desktop keeps it. The body may carry secrets (tokens,
// keys, session records), so it lives in a secret buffer: released only after it
// was overwritten over its length and then over its whole capacity. Header texts
// are released plainly.

#include <string>
#include <utility>
#include <vector>

#include "common/secret.hpp"

namespace vorn::desktop::daemon {

struct DaemonResponse {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  SecretBytes body;
};

}  // namespace vorn::desktop::daemon
