#pragma once

// The one callback of the 32 runtime functions. The operation's number rides on
// the function as its callback data; the callback checks the argument count,
// copies the text argument into a buffer of its own, runs the operation and turns
// its outcome into null, a string, or a thrown "runtime.bootstrap_unavailable"
// error whose message is the operation's failure line.

#include <node_api.h>

#include <cstdint>

namespace vorn::napi {

[[nodiscard]] void* operation_data(std::uint32_t number);

napi_value runtime_call(napi_env env, napi_callback_info info);

// Throws the error of the code with the message, unless an exception is pending.
void throw_bridge_error(napi_env env, const char* message);

}  // namespace vorn::napi
