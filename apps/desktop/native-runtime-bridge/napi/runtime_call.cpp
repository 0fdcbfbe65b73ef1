#include "napi/runtime_call.hpp"

#include <cstdint>
#include <span>
#include <string>

#include "json/text.hpp"
#include "napi/operations.hpp"
#include "native_peer/request_admission.hpp"
#include "records/forms.hpp"
#include "runtime_error/diagnostics.hpp"
#include "runtime_error/operation_table.hpp"

namespace vorn::napi {
namespace {

constexpr const char* kBridgeErrorCode = "runtime.bootstrap_unavailable";

std::unexpected<IoError> unavailable() { return std::unexpected(runtime::runtime_unavailable_error()); }

std::uint32_t operation_of(napi_env env, napi_callback_info info) {
  void* data = nullptr;
  if (napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data) != napi_ok) return 0;
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(data));
}

// The argument as UTF-8 of at most 1 MiB, measured before anything is copied. The
// engine writes into a zeroed buffer one byte longer than the text; exactly the
// measured bytes are kept, and both buffers are wiped when released.
IoResult<SecretBytes> read_text(napi_env env, napi_value value) {
  std::size_t length = 0;
  if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) return unavailable();
  if (length > records::kArgumentTextLimit) return unavailable();
  SecretBytes copy;
  copy.resize(length + 1);
  std::size_t copied = 0;
  if (napi_get_value_string_utf8(env, value, reinterpret_cast<char*>(copy.data()), length + 1, &copied) != napi_ok ||
      copied != length) {
    return unavailable();
  }
  const std::span<const unsigned char> bytes(copy.data(), length);
  if (!json::is_valid_utf8({reinterpret_cast<const char*>(bytes.data()), bytes.size()})) return unavailable();
  return SecretBytes(bytes);
}

IoResult<napi_value> to_value(napi_env env, const OperationResult& result) {
  napi_value value = nullptr;
  const napi_status status = result ? napi_create_string_utf8(env, result->view().data(), result->size(), &value)
                                    : napi_get_null(env, &value);
  if (status != napi_ok) return unavailable();
  return value;
}

// Calls `function` with null as receiver and no arguments while the request's
// permit is held; its value, or a failure with its exception left pending.
IoResult<napi_value> with_request(napi_env env, std::string_view handle, napi_value function) {
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, function, &type) != napi_ok || type != napi_function) return unavailable();
  napi_value receiver = nullptr;
  if (napi_get_null(env, &receiver) != napi_ok) return unavailable();
  napi_value value = nullptr;
  VORN_TRY_VOID(native_peer::runtime_with_request(handle, [&]() -> IoResult<void> {
    if (napi_call_function(env, receiver, function, 0, nullptr, &value) != napi_ok) return unavailable();
    return {};
  }));
  return value;
}

IoError argument_count_error() { return runtime::with_check_denied(runtime::runtime_unavailable_error(), "call.arguments"); }

IoResult<napi_value> dispatch(napi_env env, napi_callback_info info) {
  std::size_t count = 3;
  napi_value args[3] = {};
  void* data = nullptr;
  if (napi_get_cb_info(env, info, &count, args, nullptr, &data) != napi_ok) return unavailable();
  const auto number = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(data));
  const Arguments expected = arguments_of(number);
  if (expected == Arguments::text_and_function) {
    if (count != 2) return unavailable();
    const SecretBytes handle = VORN_TRY(read_text(env, args[0]));
    return with_request(env, handle.view(), args[1]);
  }
  if (count != (expected == Arguments::text ? 1U : 0U)) return std::unexpected(argument_count_error());
  SecretBytes argument;
  if (expected == Arguments::text) argument = VORN_TRY(read_text(env, args[0]));
  const OperationResult result = VORN_TRY(run_operation(number, argument));
  return to_value(env, result);
}

void throw_failure(napi_env env, std::uint32_t number, const IoError& error) noexcept {
  std::string message;
  try {
    message = runtime::runtime_failure_message(number, runtime::format_diagnostics(error));
  } catch (...) {
    message.clear();
  }
  throw_bridge_error(env, message.empty() ? runtime::kRuntimeFailureText.data() : message.c_str());
}

}  // namespace

void* operation_data(std::uint32_t number) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(number)); }

void throw_bridge_error(napi_env env, const char* message) {
  // A JavaScript exception already raised (by the function runtimeWithRequest ran)
  // reaches the caller as it is.
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) return;
  napi_throw_error(env, kBridgeErrorCode, message);
}

napi_value runtime_call(napi_env env, napi_callback_info info) {
  const std::uint32_t number = operation_of(env, info);
  try {
    auto value = dispatch(env, info);
    if (value) return *value;
    throw_failure(env, number, value.error());
  } catch (...) {
    // Nothing may unwind into the engine: an allocation failure is a refusal too.
    throw_failure(env, number, runtime::runtime_unavailable_error());
  }
  return nullptr;
}

}  // namespace vorn::napi
