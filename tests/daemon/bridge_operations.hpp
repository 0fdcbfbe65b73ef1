#pragma once

// The bridge module's runtime operations by their Node-API names, run through the
// module's own dispatcher (napi::run_operation) on a wiped copy of the argument
// text, so the daemon test program runs exactly what the runtime host's calls run.
// A result text stays in its wiped buffer up to standard output.

#include <cstdint>
#include <optional>
#include <string_view>

#include "napi/operations.hpp"
#include "runtime_error/operation_table.hpp"

namespace vornd_test {

using BridgeResult = vorn::runtime::IoResult<vorn::napi::OperationResult>;

// The operation's number in the module's table; nothing for another name.
[[nodiscard]] constexpr std::optional<std::uint32_t> bridge_operation(std::string_view name) {
  for (const auto& operation : vorn::runtime::kRuntimeOperations) {
    if (std::string_view(operation.name, operation.name_size - 1) == name) return operation.number;
  }
  return std::nullopt;
}

inline constexpr std::uint32_t kRuntimePrepare = *bridge_operation("runtimePrepare");
inline constexpr std::uint32_t kRuntimeClose = *bridge_operation("runtimeClose");

[[nodiscard]] BridgeResult run_bridge_operation(std::uint32_t number, std::string_view argument);

// The result's line: its text, "null" for none, or "error: " with the error's
// display text and diagnostics. Written as one line, without a copy of the text.
void print_result(const BridgeResult& result);

}  // namespace vornd_test
