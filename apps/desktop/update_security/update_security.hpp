#pragma once

// The shared object of the signed-update code: the verified update waiting to be
// installed, if any.

#include <filesystem>
#include <optional>

#include "common/named_lock.hpp"

namespace vorn::desktop::update_security {

struct PendingUpdate {
  std::filesystem::path installer;
};

class UpdateSecurity {
 public:
  UpdateSecurity() = default;

  [[nodiscard]] std::optional<PendingUpdate> pending();

 private:
  NamedLock<std::optional<PendingUpdate>> pending_{"update state"};
};

}  // namespace vorn::desktop::update_security
