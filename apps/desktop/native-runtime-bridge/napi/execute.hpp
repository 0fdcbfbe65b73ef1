#pragma once

// `execute`, the SDK clients' entry in the module: one request of a Uint8Array, run
// on a host worker thread through async work "vorn_runtime_execute" and settled on
// the JavaScript thread. It returns {"cancel", "completion"}; the completion
// resolves to {"bytes", "release"}, the object owning the native result until
// "release" or its collection.

#include <node_api.h>

namespace vorn::napi {

napi_value execute_call(napi_env env, napi_callback_info info);

}  // namespace vorn::napi
