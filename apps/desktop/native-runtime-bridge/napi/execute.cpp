/*
 * Runs a client request from JavaScript on a Node-API worker thread and reports the result through
 * a promise. The JavaScript thread puts the request into a heap-allocated work item and queues it,
 * the worker step stores an outcome in it, and the complete step, back on the JavaScript thread,
 * settles the promise and frees the item. JavaScript gets one object at once, to cancel and to
 * wait, and another on success, with the bytes and their release. Both wrap native data under a
 * type tag, and their functions find it through `this`.
 */
#include "napi/execute.hpp"

#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "client/cancel.hpp"
#include "common/secret.hpp"
#include "napi/runtime_call.hpp"
#include "sdk/executor.hpp"

namespace vorn::napi {
namespace {

using sdk::ExecuteResult;
using sdk::RequestFailure;

// The one message for every failure to start, a bad argument included.
constexpr const char* kStartFailure = "Native runtime SDK binding failed.";

// What the worker step touches, and nothing else.
struct ExecuteWork {
  SecretBytes request;
  client::CancelHandle cancel;
  napi_deferred deferred = nullptr;
  napi_async_work work = nullptr;
  // Empty until the worker step stores something, and empty again if that step throws; the
  // complete step takes an empty value as an internal failure.
  std::optional<Result<ExecuteResult, RequestFailure>> outcome;
};

void reject(napi_env env, napi_deferred deferred, const char* code, const char* message) {
  napi_value code_value = nullptr;
  napi_value message_value = nullptr;
  napi_value error = nullptr;
  if (napi_create_string_utf8(env, code, NAPI_AUTO_LENGTH, &code_value) != napi_ok ||
      napi_create_string_utf8(env, message, NAPI_AUTO_LENGTH, &message_value) != napi_ok ||
      napi_create_error(env, code_value, message_value, &error) != napi_ok) {
    // When no error object can be built, the promise is rejected with undefined, so that it does
    // not stay pending.
    napi_get_undefined(env, &error);
  }
  napi_reject_deferred(env, deferred, error);
}

// The engine calls this when the wrapping object is collected or the environment ends, unless
// napi_remove_wrap has detached the data before.
template <class T>
void finalize_owned(napi_env /*env*/, void* data, void* /*hint*/) {
  delete static_cast<T*>(data);
}

// Each object kind carries its own tag, so a function called on an object of the
// other kind (or on anything else JavaScript hands it as `this`) finds nothing.
constexpr napi_type_tag kCancelTag{0x766f726e63616e63ULL, 0x2d666c61672d7631ULL};
constexpr napi_type_tag kResultTag{0x766f726e72657375ULL, 0x6c742d6f626a7631ULL};

// The call's `this` when it is an object tagged `tag`; null otherwise.
napi_value tagged_this(napi_env env, napi_callback_info info, const napi_type_tag& tag) {
  napi_value self = nullptr;
  napi_valuetype type = napi_undefined;
  bool tagged = false;
  if (napi_get_cb_info(env, info, nullptr, nullptr, &self, nullptr) != napi_ok || self == nullptr ||
      napi_typeof(env, self, &type) != napi_ok || type != napi_object ||
      napi_check_object_type_tag(env, self, &tag, &tagged) != napi_ok || !tagged) {
    return nullptr;
  }
  return self;
}

// Wraps `data` into `object` under `tag`; the object owns it once this succeeds.
template <class T>
bool attach(napi_env env, napi_value object, const napi_type_tag& tag, std::unique_ptr<T>& data) {
  // Ownership moves only after both calls succeed. On failure `data` still holds the pointer and
  // the caller's unique_ptr frees it.
  if (napi_type_tag_object(env, object, &tag) != napi_ok ||
      napi_wrap(env, object, data.get(), finalize_owned<T>, nullptr, nullptr) != napi_ok) {
    return false;
  }
  data.release();
  return true;
}

napi_value undefined(napi_env env) {
  napi_value value = nullptr;
  napi_get_undefined(env, &value);
  return value;
}

// Sets the flag of the return object it is called on; the reference stays with the object.
napi_value cancel_call(napi_env env, napi_callback_info info) {
  void* data = nullptr;
  if (napi_value self = tagged_this(env, info, kCancelTag);
      self != nullptr && napi_unwrap(env, self, &data) == napi_ok && data != nullptr) {
    static_cast<client::CancelHandle*>(data)->cancel();
  }
  // The answer is undefined whether or not a flag was set; a wrong `this` is ignored and not
  // reported.
  return undefined(env);
}

// Frees the native result of the result object it is called on; a second call finds none.
napi_value release_call(napi_env env, napi_callback_info info) {
  void* data = nullptr;
  // Removing the wrap also drops its finalizer, so the delete below is the only one. The tag stays
  // on the object: a second call passes the tag check and stops at napi_remove_wrap.
  if (napi_value self = tagged_this(env, info, kResultTag);
      self != nullptr && napi_remove_wrap(env, self, &data) == napi_ok) {
    delete static_cast<ExecuteResult*>(data);
  }
  return undefined(env);
}

bool set_function(napi_env env, napi_value object, const char* name, napi_callback callback) {
  napi_value function = nullptr;
  return napi_create_function(env, name, NAPI_AUTO_LENGTH, callback, nullptr, &function) == napi_ok &&
         napi_set_named_property(env, object, name, function) == napi_ok;
}

// {"bytes": a copy of the envelope, "release"}, owning `result` once it is wrapped.
bool resolve_with(napi_env env, napi_deferred deferred, std::unique_ptr<ExecuteResult> result) {
  const std::string& envelope = result->envelope;
  napi_value object = nullptr;
  napi_value buffer = nullptr;
  napi_value bytes = nullptr;
  void* data = nullptr;
  if (napi_create_object(env, &object) != napi_ok ||
      napi_create_arraybuffer(env, envelope.size(), &data, &buffer) != napi_ok) {
    return false;
  }
  // An empty buffer may come with a null data pointer, which memcpy must not be given even for
  // zero bytes.
  if (!envelope.empty()) std::memcpy(data, envelope.data(), envelope.size());
  if (napi_create_typedarray(env, napi_uint8_array, envelope.size(), buffer, 0, &bytes) != napi_ok ||
      napi_set_named_property(env, object, "bytes", bytes) != napi_ok ||
      !set_function(env, object, "release", release_call) || !attach(env, object, kResultTag, result)) {
    return false;
  }
  return napi_resolve_deferred(env, deferred, object) == napi_ok;
}

void worker_step(napi_env /*env*/, void* data) {
  auto* work = static_cast<ExecuteWork*>(data);
  // No exception may leave a callback that Node-API calls through its C interface.
  try {
    // The flag is shared with the object JavaScript holds, so its cancel function can set it while
    // this call runs.
    work->outcome.emplace(sdk::parse_client_request(work->request.view(), work->cancel.flag()));
  } catch (...) {
    work->outcome.reset();
  }
}

void complete_step(napi_env env, napi_status /*status*/, void* data) {
  // Takes back the ownership that start gave up, so the item is freed on every way out of this
  // function.
  std::unique_ptr<ExecuteWork> work(static_cast<ExecuteWork*>(data));
  try {
    std::optional<Result<ExecuteResult, RequestFailure>> outcome = std::move(work->outcome);
    // The empty case has to be tested first, since the inner result exists only when the worker
    // step stored one.
    if (!outcome || (!*outcome && outcome->error() == RequestFailure::internal)) {
      reject(env, work->deferred, "runtime.internal", "Native SDK operation failed.");
    } else if (!*outcome) {
      reject(env, work->deferred, "runtime.invalid_request", "Native SDK request is invalid.");
    } else if (!resolve_with(env, work->deferred, std::make_unique<ExecuteResult>(std::move(**outcome)))) {
      reject(env, work->deferred, "runtime.internal", "Native result allocation failed.");
    }
  } catch (...) {
    reject(env, work->deferred, "runtime.internal", "Native result allocation failed.");
  }
  // The handle is read from the item, which is destroyed only when this scope ends.
  napi_delete_async_work(env, work->work);
}

// The request's bytes: exactly one argument, a Uint8Array of 1 to 16384 bytes.
std::optional<SecretBytes> request_argument(napi_env env, napi_callback_info info) {
  std::size_t count = 1;
  napi_value argument = nullptr;
  // Node-API overwrites `count` with the number of arguments really passed, so a call with two is
  // refused although there is room for only one.
  if (napi_get_cb_info(env, info, &count, &argument, nullptr, nullptr) != napi_ok || count != 1) return std::nullopt;
  bool typed = false;
  if (napi_is_typedarray(env, argument, &typed) != napi_ok || !typed) return std::nullopt;
  napi_typedarray_type type{};
  std::size_t length = 0;
  void* data = nullptr;
  if (napi_get_typedarray_info(env, argument, &type, &length, &data, nullptr, nullptr) != napi_ok ||
      type != napi_uint8_array || data == nullptr || length == 0 || length > sdk::kRequestLimit) {
    return std::nullopt;
  }
  return SecretBytes(std::span<const unsigned char>(static_cast<const unsigned char*>(data), length));
}

// {"cancel", "completion"}, holding a reference to the request's flag.
napi_value return_object(napi_env env, const client::CancelHandle& cancel, napi_value promise) {
  napi_value object = nullptr;
  if (napi_create_object(env, &object) != napi_ok || !set_function(env, object, "cancel", cancel_call) ||
      napi_set_named_property(env, object, "completion", promise) != napi_ok) {
    return nullptr;
  }
  // A handle of its own keeps the flag alive for the JavaScript object after the complete step has
  // freed the work item.
  auto reference = std::make_unique<client::CancelHandle>(cancel);
  return attach(env, object, kCancelTag, reference) ? object : nullptr;
}

napi_value start(napi_env env, napi_callback_info info) {
  auto request = request_argument(env, info);
  if (!request) return nullptr;
  auto work = std::make_unique<ExecuteWork>();
  // From here until the queue call succeeds, the unique_ptr frees the item on every early return.
  work->request = std::move(*request);
  napi_value promise = nullptr;
  napi_value name = nullptr;
  if (napi_create_promise(env, &work->deferred, &promise) != napi_ok ||
      napi_create_string_utf8(env, "vorn_runtime_execute", NAPI_AUTO_LENGTH, &name) != napi_ok ||
      napi_create_async_work(env, nullptr, name, worker_step, complete_step, work.get(), &work->work) != napi_ok) {
    return nullptr;
  }
  // Taken while `work` still points to the item; after release() it is null.
  const client::CancelHandle cancel = work->cancel;
  if (napi_queue_async_work(env, work->work) != napi_ok) {
    // The complete step will not run for work that was not queued, so the handle is deleted here
    // and the unique_ptr frees the item.
    napi_delete_async_work(env, work->work);
    return nullptr;
  }
  // Queued: the complete step owns the work from here.
  work.release();
  // Even if this gives null and the caller gets an exception, the queued work still runs and the
  // complete step frees it.
  return return_object(env, cancel, promise);
}

}  // namespace

// A null from start and a C++ exception end alike, as one JavaScript exception with a fixed
// message. Failures after queueing reach JavaScript through the promise instead, unless the return
// object could not be built.
napi_value execute_call(napi_env env, napi_callback_info info) {
  try {
    if (napi_value object = start(env, info)) return object;
  } catch (...) {
  }
  throw_bridge_error(env, kStartFailure);
  return nullptr;
}

}  // namespace vorn::napi
