#pragma once

// One SDK request, start to end, on the caller's thread: validation, a deadline of
// 180 seconds on the monotonic clock, then "resolve-direct-engine": the binding
// resolved to a proved runtime and connected, the daemon greeted, its engine
// inventory read from GET /v1/browsers and the default engine verified on disk.
// Every step runs once, nothing is cached between requests, and every valid request
// ends in exactly one envelope. The caller may set the cancel flag from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "sdk/client_error.hpp"
#include "sdk/request.hpp"
#include "sdk_engine/engine_check.hpp"

#ifdef VORN_TEST_HOOKS
#include <cstddef>
#include <functional>
#endif

namespace vorn::sdk {

inline constexpr auto kRequestTime = std::chrono::seconds(180);
inline constexpr std::size_t kEngineMessageLimit = 240;

// A request's envelope and, for a success, the verified engine with its folders
// held open; the caller owns both until it releases the result.
struct ExecuteResult {
  std::string envelope;
  std::optional<sdk_engine::VerifiedEngine> engine;
};

// The encoded success envelope with the engine it names.
struct EngineEnvelope {
  std::string bytes;
  sdk_engine::VerifiedEngine engine;
};

// Blocks until the request has ended. `invalid_request` when validation fails (the
// flag is not looked at), `internal` when no deadline or no failure envelope can be
// made; an envelope otherwise.
[[nodiscard]] Result<ExecuteResult, RequestFailure> parse_client_request(std::string_view request,
                                                                         const CancelFlag& cancel);

[[nodiscard]] Result<EngineEnvelope, ClientError> execute_client_operation(const ClientRequest& request,
                                                                           Deadline deadline,
                                                                           const CancelFlag& cancel);

// The SDK error of a failed engine check, its text cut to at most 240 bytes on a
// character boundary.
[[nodiscard]] ClientError engine_client_error(const sdk_engine::EngineCheckFailure& failure);

// At most `limit` bytes of UTF-8 `text`, never ending inside a character.
[[nodiscard]] std::string cut_on_character(std::string text, std::size_t limit);

#ifdef VORN_TEST_HOOKS
// Called once the engine check has passed, before the envelope is built.
void set_engine_checked_hook(std::function<void()> hook);
// The success envelope's limit in place of 65536 (0 restores it): the records a real
// runtime serves keep that envelope well below 65536 bytes.
void set_success_envelope_limit(std::size_t limit);
#endif

}  // namespace vorn::sdk
