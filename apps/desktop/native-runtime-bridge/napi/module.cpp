// Entry of the runtime bridge as a Node-API module. Everything is registered from
// napi_register_module_v1 when the host loads the file; no engine call runs in a
// static constructor, and the Node-API symbols are bound lazily from the host, so
// the same file also loads into a program that is not node.

#include <node_api.h>

#include <string_view>

#include "napi/execute.hpp"
#include "napi/runtime_call.hpp"
#include "napi/test_seams.hpp"
#include "runtime_error/operation_table.hpp"

namespace {

using namespace vorn;

constexpr const char* kInitFailure = "Native runtime binding could not initialize.";

bool set_property(napi_env env, napi_value exports, const char* name, napi_value value) {
  if (napi::property_set_fails()) return false;
  return napi_set_named_property(env, exports, name, value) == napi_ok;
}

bool register_function(napi_env env, napi_value exports, const char* name, std::size_t length, napi_callback callback,
                       void* data) {
  napi_value function = nullptr;
  return napi_create_function(env, name, length, callback, data, &function) == napi_ok &&
         set_property(env, exports, name, function);
}

// The first step that fails stops registration; what was set before stays set.
bool register_all(napi_env env, napi_value exports) {
  for (const runtime::RuntimeOperation& op : runtime::kRuntimeOperations) {
    if (!register_function(env, exports, op.name, op.name_size - 1, napi::runtime_call,
                           napi::operation_data(op.number))) {
      return false;
    }
  }
  return register_function(env, exports, "execute", NAPI_AUTO_LENGTH, napi::execute_call, nullptr);
}

}  // namespace

NAPI_MODULE_INIT() {
  try {
    napi::install_test_seams();
    if (register_all(env, exports)) return exports;
  } catch (...) {
    // Falls through to the registration failure: nothing unwinds into the host.
  }
  napi::throw_bridge_error(env, kInitFailure);
  return exports;
}
