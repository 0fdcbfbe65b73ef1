/* The C entry points of vorn_runtime_bridge.node for SDK clients that load the file
 * as an ordinary shared library. A request is one JSON document of 1 to 16384 bytes;
 * vorn_runtime_execute_v1 runs it on the calling thread and answers 0 with a result
 * holding the response envelope, 1 for bad arguments or an invalid request, 2 for an
 * internal failure; the out location is null on every non-zero answer. A result is
 * the library's until vorn_runtime_result_free; a cancel handle may be set and freed
 * from any thread, also while a request that uses it runs. */
#ifndef VORN_RUNTIME_H
#define VORN_RUNTIME_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define VORN_RUNTIME_NOEXCEPT noexcept
extern "C" {
#else
#define VORN_RUNTIME_NOEXCEPT
#endif

typedef struct vorn_runtime_cancel vorn_runtime_cancel;
typedef struct vorn_runtime_result vorn_runtime_result;

uint32_t vorn_runtime_abi_version(void) VORN_RUNTIME_NOEXCEPT;
vorn_runtime_cancel* vorn_runtime_cancel_new(void) VORN_RUNTIME_NOEXCEPT;
void vorn_runtime_cancel_request(vorn_runtime_cancel* handle) VORN_RUNTIME_NOEXCEPT;
void vorn_runtime_cancel_free(vorn_runtime_cancel* handle) VORN_RUNTIME_NOEXCEPT;
uint32_t vorn_runtime_execute_v1(const uint8_t* request, size_t length, vorn_runtime_cancel* handle,
                                 vorn_runtime_result** out) VORN_RUNTIME_NOEXCEPT;
const uint8_t* vorn_runtime_result_bytes(const vorn_runtime_result* result, size_t* length) VORN_RUNTIME_NOEXCEPT;
void vorn_runtime_result_free(vorn_runtime_result* result) VORN_RUNTIME_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
