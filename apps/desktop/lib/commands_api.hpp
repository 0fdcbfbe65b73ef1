#pragma once

// The page's road to the daemon's API: `api_request` sends the page's request with
// the host's token and hands back the reply as {status, headers, body}, answering
// the secret-bearing paths itself with a 423 and screening replies about
// automation keys for key text; `api_token_rotate` asks the daemon for a new token
// and confirms it changed. Every failure reaches the page as bare text.

#include <memory>
#include <string_view>

#include "api/api_client.hpp"
#include "common/result.hpp"
#include "json/value.hpp"
#include "lib/commands_shell.hpp"
#include "lib/dispatch.hpp"

namespace vorn::desktop {

// The reply that stands in for the daemon's on a native-only path.
inline constexpr std::string_view kNativeOnlyReply =
    R"({"status":423,"headers":[["content-type","application/json"]],)"
    R"("body":"{\"error\":\"sync.locked\",\"message\":\"this secret-bearing operation is native-only\"}"})";

// Whether a normalized path is one the page may never reach: the host reaches it
// only through its own commands and tasks. Exact and case-sensitive.
[[nodiscard]] bool is_native_only_path(std::string_view normalized);

// The page's `req` as a request; the error is the reason for the argument refusal.
// Unknown members are ignored.
[[nodiscard]] Result<api::ApiRequest, std::string> read_api_request(const json::JsonValue& req);

// Registers api_request and api_token_rotate, answered through the services'
// Supervisor and ApiClient.
void register_api_commands(CommandBodies& bodies, std::shared_ptr<ShellServices> services);

}  // namespace vorn::desktop
