#pragma once

// `execute`, the SDK clients' entry in the module. The request executor is not
// built into this module yet, so every call refuses.

#include <node_api.h>

namespace vorn::napi {

napi_value execute_call(napi_env env, napi_callback_info info);

}  // namespace vorn::napi
