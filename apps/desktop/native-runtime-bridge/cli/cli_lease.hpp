#pragma once

// Leases of the runtime host run as the command-line tool. A lease proves that the
// host runs as the "vorn" of a verified payload that ships the CLI module; the
// host re-proves it before each step and gives it back when done. At most 16 are
// held at a time, in the process-wide CLI table. Every refusal that is not a
// payload check's own is PermissionDenied "runtime unavailable".

#include <string>
#include <string_view>

#include "runtime_error/runtime_error.hpp"

namespace vorn::cli {

using runtime::IoResult;

inline constexpr std::string_view kCliModuleName = "vorn_cli_bridge.node";

// A new lease: {"daemon": the payload's daemon path, "handle": the lease handle},
// compact.
[[nodiscard]] IoResult<std::string> runtime_cli_prepare();

// The lease is held and its payload is still the signed one; checked under the
// table's lock. A lease that failed stays failed until it is released.
[[nodiscard]] IoResult<void> runtime_cli_assert(std::string_view handle);

// Gives the lease back; a handle not held is no error.
[[nodiscard]] IoResult<void> runtime_cli_release(std::string_view handle);

}  // namespace vorn::cli
