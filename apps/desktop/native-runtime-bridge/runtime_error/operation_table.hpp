#pragma once

// The runtime operations the bridge module publishes to the runtime host, in
// their order, and the failure line the host's daemon prints when one of them
// refuses. The desktop reads the same line back from the daemon's standard error,
// so both sides take the names from this one table.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::runtime {

struct RuntimeOperation {
  const char* name;        // with its terminating NUL
  std::size_t name_size;   // the name's length counted with that NUL
  std::uint32_t number;    // 1 to 32, the table order
};

inline constexpr std::size_t kRuntimeOperationCount = 32;

namespace detail {
template <std::size_t N>
consteval RuntimeOperation operation(const char (&name)[N], std::uint32_t number) {
  return RuntimeOperation{name, N, number};
}
}  // namespace detail

inline constexpr std::array<RuntimeOperation, kRuntimeOperationCount> kRuntimeOperations = {{
    detail::operation("runtimeSetup", 1),
    detail::operation("runtimePrepare", 2),
    detail::operation("runtimePublishReady", 3),
    detail::operation("runtimeAssertCurrent", 4),
    detail::operation("runtimeReadJournal", 5),
    detail::operation("runtimeWriteJournal", 6),
    detail::operation("runtimeWriteSession", 7),
    detail::operation("runtimeClose", 8),
    detail::operation("runtimeSetDevice", 9),
    detail::operation("runtimeRegisterSocket", 10),
    detail::operation("runtimeCloseSocket", 11),
    detail::operation("runtimeAdmitRequest", 12),
    detail::operation("runtimeAssertRequest", 13),
    detail::operation("runtimeCloseRequest", 14),
    detail::operation("runtimeAuthorizeBody", 15),
    detail::operation("runtimeWithRequest", 16),
    detail::operation("runtimeWriteDeviceKeys", 17),
    detail::operation("runtimeAutostartApply", 18),
    detail::operation("runtimeStatus", 19),
    detail::operation("runtimeStop", 20),
    detail::operation("runtimeServerStatus", 21),
    detail::operation("runtimeServerInstructions", 22),
    detail::operation("runtimeServiceBegin", 23),
    detail::operation("runtimeServicePublish", 24),
    detail::operation("runtimeServiceShouldStop", 25),
    detail::operation("runtimeServiceClose", 26),
    detail::operation("runtimeHandshake", 27),
    detail::operation("runtimeCliPrepare", 28),
    detail::operation("runtimeCliAssert", 29),
    detail::operation("runtimeCliRelease", 30),
    detail::operation("runtimeWriteToken", 31),
    detail::operation("runtimeVerifyPrivate", 32),
}};

// The name of operation `number`, "unknown" outside 1 to 32.
[[nodiscard]] std::string_view operation_name(std::uint32_t number);

// The number of the operation named `name`; 0 for no operation.
[[nodiscard]] std::uint32_t operation_number(std::string_view name);

inline constexpr std::string_view kRuntimeFailureText = "Verified native runtime is unavailable.";

// The failure line of a refused operation: kRuntimeFailureText, " [op=", the
// operation's name, one blank, `detail` and "]". A NUL byte anywhere would cut the
// line short for a reader of C strings, so such a line is kRuntimeFailureText alone.
[[nodiscard]] std::string runtime_failure_message(std::uint32_t number, std::string_view detail);

}  // namespace vorn::runtime
