/*
 * Turns an operation number and its argument text into one handler call and one result. The
 * callback in runtime_call.cpp first asks arguments_of how many arguments to demand, then passes
 * the copied text to run_operation, so the two switches have to agree on each number. Small
 * adapters bring the handlers' differing return types to one shape: an empty optional becomes
 * JavaScript null, a filled one a string, and an error passes through unchanged. The state the
 * operations act on lives in the modules they call, not here.
 */
#include "napi/operations.hpp"

#include <string>
#include <utility>

#include "cli/cli_lease.hpp"
#include "native_peer/native_peer.hpp"
#include "native_peer/request_admission.hpp"
#include "records/host_args.hpp"
#include "runtime/lease.hpp"
#include "runtime/operations.hpp"
#include "runtime/setup.hpp"
#include "runtime/status.hpp"
#include "service/autostart.hpp"
#include "service/service_run.hpp"

namespace vorn::napi {
namespace {

using runtime::PrivateRecord;
using service::RuntimeService;

std::unexpected<IoError> unavailable() { return std::unexpected(runtime::runtime_unavailable_error()); }

// For handlers that only succeed or fail: success becomes the empty optional, which to_value turns
// into JavaScript null.
IoResult<OperationResult> null_result(IoResult<void> done) {
  if (!done) return std::unexpected(std::move(done).error());
  return OperationResult{};
}

// A handler's text moves into a secret buffer; its own storage is wiped whole.
IoResult<OperationResult> text_result(IoResult<std::string> text) {
  if (!text) return std::unexpected(std::move(text).error());
  // The text is copied into the secret buffer before the wipe below, so swapping the two steps
  // would return zeros.
  OperationResult out(std::in_place, *text);
  secure_zero(text->data(), text->capacity());
  return out;
}

// runtimePrepare: the lease's admission and the home's repair, then the native peer
// served for the admitted generation. A peer that cannot start gives the lease up.
IoResult<OperationResult> prepare(std::string_view argument) {
  const auto prepare = records::read_host_argument<records::Prepare>(argument);
  if (!prepare) return unavailable();
  // A failure here returns at once, before there is a peer to serve. The peer needs the
  // generation, install id and canonical home this step yields.
  const records::PreparedRuntime prepared = VORN_TRY(runtime::prepare_runtime(prepare->home));
  auto started = native_peer::start_native_peer(prepared.generation, prepared.install_id, prepared.canonical_home);
  // The outcome of the release is dropped on purpose, so the caller sees why the peer failed to
  // start, marked with the check "pairing.start", and not a later cleanup error.
  if (!started) {
    (void)runtime::release_process_lease();
    return std::unexpected(runtime::with_check(std::move(started).error(), "pairing.start"));
  }
  return text_result(prepared.to_json());
}

// runtimeClose: the native peer goes before the lease it was served under.
IoResult<void> close() {
  // If this fails, the error returns at once and close_lease is not called.
  VORN_TRY_VOID(native_peer::take_native_peer());
  return runtime::close_lease();
}

// The argument is decoded before anything is published; text that does not parse as a Ready record
// gives the general unavailable error.
IoResult<OperationResult> publish_ready(std::string_view argument) {
  const auto ready = records::read_host_argument<records::Ready>(argument);
  if (!ready) return unavailable();
  return null_result(runtime::publish_ready(ready->endpoint));
}

IoResult<OperationResult> read_journal() {
  // Two layers are unwrapped: a failed read returns its error, while a successful read that finds
  // no journal gives null. The text itself is moved, not copied.
  auto journal = VORN_TRY(runtime::read_journal());
  if (!journal) return OperationResult{};
  return OperationResult(std::move(*journal));
}

// Raw-text writes get a copy of their own, which the handler wipes.
IoResult<OperationResult> write_record(PrivateRecord record, const SecretBytes& argument) {
  return null_result(runtime::write_private_record(record, SecretBytes(argument)));
}

IoResult<OperationResult> begin_service(std::string_view argument) {
  const auto prepare = records::read_host_argument<records::Prepare>(argument);
  if (!prepare) return unavailable();
  return null_result(service::begin_runtime_service(prepare->home));
}

// The running state is published first; if that fails, report_running is not reached and the
// service is not reported as running.
IoResult<OperationResult> publish_service() {
  VORN_TRY_VOID(runtime::publish_service_running());
  return null_result(RuntimeService::report_running());
}

IoResult<OperationResult> service_should_stop() {
  const bool stop = VORN_TRY(RuntimeService::should_stop());
  // The answer reaches JavaScript as a string, not a boolean. The text "false" is truthy there, so
  // a caller has to compare or parse it.
  return OperationResult(std::in_place, stop ? "true" : "false");
}

}  // namespace

// The listed numbers are those whose case in run_operation ignores the text, so a new operation
// without an argument must be added here too. For example, 3 falls to the default and takes one
// text, while 0 and 33 fall there and take none.
Arguments arguments_of(std::uint32_t number) {
  switch (number) {
    case 4: case 5: case 8: case 24: case 25: case 26: case 28:
      return Arguments::none;
    case 16:
      return Arguments::text_and_function;
    default:
      return number >= 1 && number <= 32 ? Arguments::text : Arguments::none;
  }
}

// Handlers given `text` borrow a view of `argument`, which the caller keeps alive for the call.
// Numbers 6, 7, 17 and 31 hand over their own copy of the bytes instead, and no record is decoded
// here for them.
IoResult<OperationResult> run_operation(std::uint32_t number, const SecretBytes& argument) {
  const std::string_view text = argument.view();
  switch (number) {
    case 1: return text_result(registration::runtime_setup_operation(text));
    case 2: return prepare(text);
    case 3: return publish_ready(text);
    case 4: return null_result(runtime::assert_current());
    case 5: return read_journal();
    case 6: return write_record(PrivateRecord::Journal, argument);
    case 7: return write_record(PrivateRecord::Session, argument);
    case 8: return null_result(close());
    case 9: return null_result(native_peer::runtime_set_device(text));
    case 10: return text_result(native_peer::runtime_register_socket(text));
    case 11: return null_result(native_peer::close_socket(text));
    case 12: return text_result(native_peer::runtime_admit_request(text));
    case 13: return null_result(native_peer::runtime_assert_request(text));
    case 14: return null_result(native_peer::close_request(text));
    case 15: return null_result(native_peer::runtime_authorize_body(text));
    case 17: return write_record(PrivateRecord::DeviceKeys, argument);
    case 18: return text_result(service::runtime_autostart_apply(text));
    case 19: return text_result(registration::runtime_status_operation(text));
    case 20: return text_result(registration::runtime_stop_operation(text));
    case 21: return text_result(registration::runtime_server_status_operation(text));
    case 22: return text_result(registration::runtime_server_instructions_operation(text));
    case 23: return begin_service(text);
    case 24: return publish_service();
    case 25: return service_should_stop();
    case 26: return null_result(RuntimeService::close());
    case 27: return text_result(runtime::runtime_handshake(text));
    case 28: return text_result(cli::runtime_cli_prepare());
    case 29: return null_result(cli::runtime_cli_assert(text));
    case 30: return null_result(cli::runtime_cli_release(text));
    case 31: return null_result(runtime::write_token(SecretBytes(argument)));
    case 32: return null_result(runtime::verify_private(text));
    // Number 16 ends here if it is passed in, as does anything outside 1 to 32. A callback whose
    // number is 0, called without arguments, passes the count check and is refused at this point.
    default:
      // runtimeWithRequest runs through run_with_request.
      return unavailable();
  }
}

}  // namespace vorn::napi
