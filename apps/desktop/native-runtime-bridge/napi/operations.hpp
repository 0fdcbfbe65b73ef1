#pragma once

// The runtime operations behind the module's shared callback: how many arguments
// each takes, and the decoding of its argument text with the handler that owns it.
// Nothing here touches the JavaScript engine.

#include <cstdint>
#include <optional>

#include "common/secret.hpp"
#include "runtime_error/runtime_error.hpp"

namespace vorn::napi {

using runtime::IoError;
using runtime::IoResult;

// A result is JavaScript null, or a string made from the text.
using OperationResult = std::optional<SecretText>;

enum class Arguments : std::uint8_t { none, text, text_and_function };

// The arguments operation `number` takes; none outside 1 to 32.
[[nodiscard]] Arguments arguments_of(std::uint32_t number);

// Runs operation `number` with its argument text (empty for none); the function
// argument of runtimeWithRequest is not taken here.
[[nodiscard]] IoResult<OperationResult> run_operation(std::uint32_t number, const SecretBytes& argument);

}  // namespace vorn::napi
