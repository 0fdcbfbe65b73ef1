// The C entry points. Only these and the Node-API registration are exported from the
// module; none of them touches the JavaScript engine, so a client that is not node
// can call them with the Node-API symbols left unresolved.

#include <new>
#include <utility>

#include "client/cancel.hpp"
#include "common/secret.hpp"
#include "napi/include/vorn_runtime.h"
#include "sdk/executor.hpp"

#define VORN_RUNTIME_EXPORT __attribute__((visibility("default")))

// The caller's handle: a box owning one reference to the flag. Each running request
// takes a reference of its own, so the box may go while requests still use the flag.
struct vorn_runtime_cancel {
  vorn::client::CancelHandle handle;
};

struct vorn_runtime_result {
  vorn::sdk::ExecuteResult value;
};

namespace {

constexpr std::uint32_t kInvalid = 1;
constexpr std::uint32_t kInternal = 2;

std::uint32_t failure_status(vorn::sdk::RequestFailure failure) {
  return failure == vorn::sdk::RequestFailure::invalid_request ? kInvalid : kInternal;
}

}  // namespace

extern "C" {

VORN_RUNTIME_EXPORT std::uint32_t vorn_runtime_abi_version(void) noexcept { return 1; }

VORN_RUNTIME_EXPORT vorn_runtime_cancel* vorn_runtime_cancel_new(void) noexcept {
  try {
    return new vorn_runtime_cancel{};
  } catch (...) {
    return nullptr;
  }
}

VORN_RUNTIME_EXPORT void vorn_runtime_cancel_request(vorn_runtime_cancel* handle) noexcept {
  if (handle != nullptr) handle->handle.cancel();
}

VORN_RUNTIME_EXPORT void vorn_runtime_cancel_free(vorn_runtime_cancel* handle) noexcept { delete handle; }

VORN_RUNTIME_EXPORT std::uint32_t vorn_runtime_execute_v1(const std::uint8_t* request, std::size_t length,
                                                          vorn_runtime_cancel* handle,
                                                          vorn_runtime_result** out) noexcept {
  if (out == nullptr) return kInvalid;
  *out = nullptr;
  if (request == nullptr || handle == nullptr || length == 0 || length > vorn::sdk::kRequestLimit) return kInvalid;
  try {
    const vorn::client::CancelHandle cancel = handle->handle;
    const vorn::SecretBytes copy(std::span<const unsigned char>(request, length));
    auto outcome = vorn::sdk::parse_client_request(copy.view(), cancel.flag());
    if (!outcome) return failure_status(outcome.error());
    *out = new vorn_runtime_result{std::move(*outcome)};
    return 0;
  } catch (...) {
    return kInternal;
  }
}

VORN_RUNTIME_EXPORT const std::uint8_t* vorn_runtime_result_bytes(const vorn_runtime_result* result,
                                                                  std::size_t* length) noexcept {
  if (result == nullptr || length == nullptr) return nullptr;
  *length = result->value.envelope.size();
  return reinterpret_cast<const std::uint8_t*>(result->value.envelope.data());
}

VORN_RUNTIME_EXPORT void vorn_runtime_result_free(vorn_runtime_result* result) noexcept { delete result; }

}  // extern "C"
