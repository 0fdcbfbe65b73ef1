// A module linked the way the bridge module is, which calls one project function
// that no object defines: the module link check must refuse it.

#include <node_api.h>

namespace vorn::peer {
void check_window_left_undefined();
}

extern "C" __attribute__((visibility("default"))) napi_value vorn_unresolved_probe(napi_env env, napi_callback_info) {
  vorn::peer::check_window_left_undefined();
  napi_value value = nullptr;
  napi_get_undefined(env, &value);
  return value;
}
