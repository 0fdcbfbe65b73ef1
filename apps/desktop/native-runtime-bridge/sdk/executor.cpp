/*
 * Runs one SDK request from raw bytes to envelope. parse_client_request validates the bytes, fixes
 * the deadline and calls execute_client_operation, which resolves the runtime, does the handshake,
 * reads the inventory and checks the engine, in that order and over one connection. A ClientError
 * from those steps is encoded as a failure envelope, while a RequestFailure leaves the caller with
 * no envelope at all. One deadline and one cancel flag serve the whole operation.
 */
#include "sdk/executor.hpp"

#include <utility>

#include "client/request.hpp"
#include "common/secret.hpp"
#include "sdk/binding.hpp"
#include "sdk/envelope.hpp"
#include "sdk/resolve.hpp"

namespace vorn::sdk {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = sdk_engine::EngineCheckFailure::Kind;

constexpr std::string_view kBrowsersPath = "/v1/browsers";

#ifdef VORN_TEST_HOOKS
std::function<void()>& engine_checked_hook() {
  static std::function<void()> hook;
  return hook;
}
std::size_t g_success_limit = 0;
#endif

// Several kinds share a code: a missing default, a release mismatch and an unverified proof all
// become browser_not_installed. The return after the switch covers a value outside the
// enumerators.
ClientCode engine_code(Kind kind) {
  switch (kind) {
    case Kind::invalid_inventory:
    case Kind::multiple_default_engines: return ClientCode::invalid_response;
    case Kind::no_default_engine:
    case Kind::release_mismatch:
    case Kind::proof_unverified: return ClientCode::browser_not_installed;
    case Kind::file_mismatch: return ClientCode::browser_proof_mismatch;
    case Kind::unexpected_file: return ClientCode::browser_unexpected_file;
    case Kind::timed_out: return ClientCode::timeout;
  }
  return ClientCode::browser_not_installed;
}

std::optional<std::string> encode_success(const json::JsonValue& envelope) {
  auto bytes = encode_envelope(envelope);
#ifdef VORN_TEST_HOOKS
  if (bytes && g_success_limit != 0 && bytes->size() > g_success_limit) return std::nullopt;
#endif
  return bytes;
}

std::unexpected<ClientError> loopback_failure(runtime::IoError error, const CancelFlag& cancel) {
  return fail(map_client_error(client_failure(std::move(error)), cancel));
}

}  // namespace

std::string cut_on_character(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte to be cut off. While it is a continuation byte (10xxxxxx) the cut
  // lies inside a character and moves back: with a limit of 240 and a three-byte character at 239
  // to 241, end goes from 240 to 239 and that character is dropped whole.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  text.resize(end);
  return text;
}

ClientError engine_client_error(const sdk_engine::EngineCheckFailure& failure) {
  return client_error(engine_code(failure.kind),
                      cut_on_character(sdk_engine::engine_failure_text(failure), kEngineMessageLimit));
}

Result<EngineEnvelope, ClientError> execute_client_operation(const ClientRequest& request, Deadline deadline,
                                                             const CancelFlag& cancel) {
  VORN_TRY_VOID(check_request_time(deadline, cancel));
  ResolvedRuntime resolved = VORN_TRY(resolve_client_binding(request.binding, deadline, cancel));
  client::RuntimeConnection& connection = resolved.connection();

  auto handshake = client::perform_handshake(connection, cancel);
  if (!handshake) return loopback_failure(std::move(handshake).error(), cancel);
  // The handshake call takes the flag but no deadline, so both are looked at again before the next
  // request goes out.
  VORN_TRY_VOID(check_request_time(deadline, cancel));

  auto reply = client::send_runtime_request(connection, "GET", kBrowsersPath, {}, std::nullopt, cancel);
  if (!reply) return loopback_failure(std::move(reply).error(), cancel);
  const WipedText body{std::move(*reply)};
  // Moving a short string can leave its characters in the source's inline buffer, which WipedText
  // does not own, so the moved-from string is wiped too.
  secure_zero(reply->data(), reply->capacity());

  const sdk_engine::RequestLimits limits{cancel, deadline};
  std::optional<std::string_view> version;
  // Only a view: the text stays in `request`, which outlives the check.
  if (request.engine_version) version = *request.engine_version;
  auto engine = sdk_engine::check_engine_inventory(body.text, resolved.canonical_home(), resolved.target(), version,
                                                    limits);
  if (!engine) return fail(engine_client_error(engine.error()));
#ifdef VORN_TEST_HOOKS
  if (engine_checked_hook()) engine_checked_hook()();
#endif

  // The envelope is built while `engine` still holds its entry; the move into the result comes
  // after.
  auto bytes = encode_success(success_envelope(request.nonce, client::handshake_to_json(*handshake),
                                               sdk_engine::serialize_engine(engine->entry)));
  // Too long: the engine's folders are closed with it before the failure goes out.
  if (!bytes) return fail(client_error(ClientCode::storage));
  return EngineEnvelope{std::move(*bytes), std::move(*engine)};
}

Result<ExecuteResult, RequestFailure> parse_client_request(std::string_view request, const CancelFlag& cancel) {
  const ClientRequest validated = VORN_TRY(validate_client_request(request));
  const Clock::time_point now = Clock::now();
  // Compared by subtraction, because now + kRequestTime could itself overflow the clock's range.
  if (now > Clock::time_point::max() - kRequestTime) return fail(RequestFailure::internal);
  auto done = execute_client_operation(validated, now + kRequestTime, cancel);
  if (done) return ExecuteResult{std::move(done->bytes), std::move(done->engine)};
  auto bytes = encode_envelope(failure_envelope(validated.nonce, done.error()));
  if (!bytes) return fail(RequestFailure::internal);
  return ExecuteResult{std::move(*bytes), std::nullopt};
}

#ifdef VORN_TEST_HOOKS
void set_engine_checked_hook(std::function<void()> hook) { engine_checked_hook() = std::move(hook); }
void set_success_envelope_limit(std::size_t limit) { g_success_limit = limit; }
#endif

}  // namespace vorn::sdk
