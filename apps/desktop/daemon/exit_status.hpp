#pragma once

// How the end of a daemon child is told and written: from its wait status, the
// exit status text of the log and the status detail, and the code that the crash
// report and the termination line write in signed decimal and in hexadecimal.

#include <cstdint>
#include <string>

namespace vorn::desktop::daemon {

// "exit code: N" for a normal exit, "signal: N (NAME)" for a death by a signal.
[[nodiscard]] std::string exit_status_text(int wait_status);

// The exit code; for a death by signal N, -N.
[[nodiscard]] std::int32_t exit_code_of(int wait_status);

// "0x" and the code's 32-bit two's complement in eight lower-case hexadecimal digits.
[[nodiscard]] std::string exit_code_hex(std::int32_t code);

// An end that a person or the system asked for, never reported as a crash: the
// console interrupt and the debugger's termination codes, and deaths by SIGINT,
// SIGTERM and SIGHUP (-2, -15, -1).
[[nodiscard]] bool is_requested_termination(std::int32_t code);

}  // namespace vorn::desktop::daemon
