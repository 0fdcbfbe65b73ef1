/*
 * Maps an operation's name to its function by searching a small fixed table; the match is exact
 * and case-sensitive, and the null for other names lets main go on to its remaining operations.
 */
#include "status_ops.hpp"

#include <array>
#include <utility>

#include "runtime/status.hpp"

namespace vornd_test {

StatusOperation status_operation(std::string_view name) {
  namespace r = vorn::registration;
  static constexpr std::array<std::pair<std::string_view, StatusOperation>, 4> kOperations = {{
      {"runtimeStatus", r::runtime_status_operation},
      {"runtimeStop", r::runtime_stop_operation},
      {"runtimeServerStatus", r::runtime_server_status_operation},
      {"runtimeServerInstructions", r::runtime_server_instructions_operation},
  }};
  for (const auto& [known, operation] : kOperations) {
    if (known == name) return operation;
  }
  return nullptr;
}

}  // namespace vornd_test
