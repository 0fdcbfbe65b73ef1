/*
 * Runs the sync-key flows under the session manager's cycle lock, so they do not overlap each
 * other or other holders of that lock. Each registered body hands its flow to under_cycle_lock,
 * which finds the manager, waits for the lock and awaits the flow. The flows turn their outcome
 * into a JSON reply or a command error.
 */
#include "lib/commands_sync_keys.hpp"

#include <boost/asio/awaitable.hpp>

#include <string_view>
#include <utility>

#include "lib/account_frame.hpp"
#include "lib/commands_answer.hpp"
#include "native_sync/recovery_dialogs.hpp"
#include "native_sync/sync_key_flows.hpp"
#include "session/session_manager.hpp"
#include "signin/signin_state.hpp"

namespace vorn::desktop {
namespace {

namespace asio = boost::asio;
using session::SessionManager;

CommandResult reply_of(const native_sync::SyncCommandReply& reply) { return JsonText{reply.to_json()}; }

std::unexpected<CommandFailure> fail_sync(native_sync::NativeSyncError error) {
  return fail_error(CommandError{std::move(error.code), std::move(error.message), error.status, nullptr});
}

// Runs `flow` (given the application and its manager) under `cycle_lock` and
// answers from inside the hold. Unavailable before the set-up made the manager, and,
// for a flow that delivers the vault first (`delivers`), while the program carries
// no sign-in state, whose session step the delivery runs.
template <class Flow>
asio::awaitable<CommandResult> under_cycle_lock(std::shared_ptr<ShellServices> services, std::string_view command,
                                                bool delivers, Flow flow) {
  // This shared pointer stays in the coroutine's frame, so the manager reference given to the flow
  // remains valid until the flow has ended.
  const auto manager = services->app ? services->app->state<SessionManager>() : nullptr;
  if (!manager || (delivers && !services->app->state<signin::Signin>())) co_return fail_unavailable(command);
  auto locking = hold_cycle_lock(*manager);
  // `held` is not read again, but it has to live until the co_return below has its value;
  // releasing it earlier would let another cycle run in the middle of the flow.
  const auto held = co_await std::move(locking);
  auto running = flow(*services->app, *manager);
  co_return co_await std::move(running);
}

// The flow fails with plain text, so the error gets the general code "internal" and status 0.
asio::awaitable<CommandResult> lock_keys(fw::AppHandle app, SessionManager& manager) {
  auto locking = native_sync::lock_sync_keys(std::move(app), manager);
  auto locked = co_await std::move(locking);
  if (!locked) co_return fail_error(CommandError{"internal", std::move(locked.error()), 0, nullptr});
  co_return reply_of(native_sync::SyncCommandReply{false, std::nullopt});
}

// The chooser captures the application by value because the flow may call it after a suspension.
// The manager is unused; the parameter is there because under_cycle_lock calls each flow with the
// same two arguments.
asio::awaitable<CommandResult> rotation_code(fw::AppHandle app, SessionManager&) {
  native_sync::RecoveryChooser open = [app] { return native_sync::recovery_open_dialog_task(app); };
  auto handing = native_sync::hand_rotation_code(app, std::move(open));
  auto handed = co_await std::move(handing);
  if (!handed) {
    co_return fail_error(CommandError{"sync.native_rotation_code_failed", std::move(handed.error()), 0, nullptr});
  }
  co_return reply_of(*handed);
}

// Takes two choosers, one to open a recovery file and one to save one. Its errors already carry a
// code and a status, so fail_sync passes them on instead of setting fixed ones.
asio::awaitable<CommandResult> recover(fw::AppHandle app, SessionManager&) {
  native_sync::RecoveryChooser open = [app] { return native_sync::recovery_open_dialog_task(app); };
  native_sync::RecoveryChooser save = [app] { return native_sync::recovery_file_dialog_task(app); };
  auto recovering = native_sync::recover_sync_keys(app, std::move(open), std::move(save));
  auto recovered = co_await std::move(recovering);
  if (!recovered) co_return fail_sync(std::move(recovered.error()));
  co_return reply_of(*recovered);
}

}  // namespace

void register_sync_key_commands(CommandBodies& bodies, std::shared_ptr<ShellServices> services) {
  bodies.set("sync_keys_lock", TaskBody([services](CommandArgs) {
               // Locking delivers no vault, so `false` lets it work without a sign-in state. The
               // two commands below pass `true` and are unavailable without one.
               return under_cycle_lock(services, "sync_keys_lock", false, lock_keys);
             }));
  bodies.set("sync_keys_rotation_code", TaskBody([services](CommandArgs) {
               return under_cycle_lock(services, "sync_keys_rotation_code", true, rotation_code);
             }));
  bodies.set("sync_keys_recover", TaskBody([services](CommandArgs) {
               return under_cycle_lock(services, "sync_keys_recover", true, recover);
             }));
}

}  // namespace vorn::desktop
