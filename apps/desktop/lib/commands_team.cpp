/*
 * Carries an ownership transfer from the page's arguments to the account module in one coroutine.
 * Both arguments are checked before the dialog opens, and the lock is taken after the dialog
 * closes, so waiting for the user holds nothing up. A failed check, dialog or acceptance ends the
 * command with an error, while a dismissed dialog counts as a successful answer.
 */
#include "lib/commands_team.hpp"

#include <optional>
#include <string>
#include <utility>

#include "account/ownership_acceptance.hpp"
#include "common/secret.hpp"
#include "delivery_guard/required_state.hpp"
#include "lib/account_frame.hpp"
#include "lib/commands_shell.hpp"
#include "native_sync/recovery_dialogs.hpp"
#include "session/session_manager.hpp"

namespace vorn::desktop {
namespace {

constexpr std::string_view kValidationCode = "validation_failed";
constexpr std::string_view kBadToken = "token must be 43 base64url characters";
constexpr std::string_view kBadWorkspace = "expected_workspace_id must be a canonical UUID";

std::unexpected<CommandFailure> refuse(std::string_view code, std::string message, std::uint16_t status) {
  return fail_error(CommandError{std::string(code), std::move(message), status, json::JsonValue()});
}

// No acceptance means the user cancelled, giving {"cancelled":true} with no second member; the
// inner object goes in as finished JSON text.
JsonText answer(std::optional<account::Acceptance> acceptance) {
  OrderedObjectWriter reply;
  reply.put("cancelled", json::JsonValue(!acceptance));
  if (acceptance) {
    OrderedObjectWriter inner;
    inner.put("workspace_id", json::JsonValue(std::move(acceptance->workspace_id)));
    inner.put("owner_user_id", json::JsonValue(std::move(acceptance->owner_user_id)));
    reply.put_text("acceptance", inner.finish());
  }
  return reply.finish();
}

}  // namespace

boost::asio::awaitable<CommandResult> team_accept_ownership(fw::AppHandle app, CommandArgs args) {
  const SecretText token(args.text("token"));
  const std::string expected = args.text("expectedWorkspaceId");
  if (!account::is_transfer_token(token.view())) co_return refuse(kValidationCode, std::string(kBadToken), 400);
  if (!account::is_lower_uuid(expected)) co_return refuse(kValidationCode, std::string(kBadWorkspace), 400);

  auto chosen = co_await native_sync::recovery_file_dialog_task(app);
  // chosen has two layers: the outer one holds a dialog failure, the inner one is empty when no
  // file was picked.
  if (!chosen) co_return refuse(account::kAcceptanceFailedCode, std::move(chosen.error()), 0);
  if (!*chosen) co_return answer(std::nullopt);

  const auto manager = delivery_guard::required(app.state<session::SessionManager>(), "team_accept_ownership",
                                                "SessionManager");
  auto locking = hold_cycle_lock(*manager);
  // held keeps the lock until the coroutine returns, so it covers the whole acceptance; declared
  // after manager, it is also destroyed before it.
  const auto held = co_await std::move(locking);
  auto accepted = co_await account::accept_team_ownership(app, token, expected, std::move(**chosen));
  if (!accepted) co_return fail_cloud(std::move(accepted.error()));
  co_return answer(std::move(*accepted));
}

void register_team_commands(CommandBodies& bodies, std::shared_ptr<ShellServices> services) {
  // The lambda shares ownership of services and reads app only when the command runs, so app must
  // be set by then.
  bodies.set("team_accept_ownership", TaskBody([services](CommandArgs args) {
               return team_accept_ownership(*services->app, std::move(args));
             }));
}

}  // namespace vorn::desktop
