#pragma once

// Quoting of the command lines that the service manager and the logon task run.
// systemd's form is what this host writes and compares; the two Windows forms are
// kept as pure functions for the Windows build.

#include <string>
#include <string_view>

#include "runtime_error/runtime_error.hpp"

namespace vorn::service {

using runtime::IoError;
using runtime::IoResult;

// One argument of a systemd ExecStart= line: in double quotes, with a backslash
// before each backslash and double quote, when it holds white space, a quote or a
// backslash; "%" is written "%%" and "$" "$$" in every argument, so no specifier or
// variable is expanded.
[[nodiscard]] std::string quote_unit_argument(std::string_view text);

// A control character: U+0000 to U+001F or U+007F to U+009F (UTF-8).
[[nodiscard]] bool holds_control_character(std::string_view text);

// The Windows service binary path's quoting: always in double quotes; n backslashes
// before a quote become 2n+1, n backslashes at the end 2n. A NUL fails with
// InvalidData "invalid Windows runtime service".
[[nodiscard]] IoResult<std::string> quote_service_argument(std::string_view text);

// The Windows task argument's quoting: unchanged when non-empty without a double
// quote or Unicode white space, else quoted as above.
[[nodiscard]] std::string quote_task_argument(std::string_view text);

}  // namespace vorn::service
