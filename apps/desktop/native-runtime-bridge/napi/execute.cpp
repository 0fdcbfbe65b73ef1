#include "napi/execute.hpp"

#include "napi/runtime_call.hpp"

namespace vorn::napi {

napi_value execute_call(napi_env env, napi_callback_info /*info*/) {
  throw_bridge_error(env, "Native runtime SDK binding failed.");
  return nullptr;
}

}  // namespace vorn::napi
