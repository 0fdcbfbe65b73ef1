#include "lib/commands_session.hpp"

#include <boost/asio/awaitable.hpp>

#include <utility>

#include "lib/account_frame.hpp"
#include "lib/session_task.hpp"
#include "session/session_manager.hpp"

namespace vorn::desktop {
namespace {

namespace asio = boost::asio;
using session::SessionManager;

session::SessionStatus snapshot(SessionManager& manager) {
  const auto state = manager.lock_state();
  return manager.status_snapshot(*state);
}

CommandResult answer_snapshot(session::SessionStatus status) {
  auto text = status_snapshot_json(std::move(status));
  if (!text) return fail_text(std::move(text).error());
  return std::move(*text);
}

// The application and its manager; none before the set-up ran.
struct SessionApp {
  fw::AppHandle app;
  std::shared_ptr<SessionManager> manager;
};

std::optional<SessionApp> session_app(const ShellServices& services) {
  if (!services.app) return std::nullopt;
  auto manager = services.app->state<SessionManager>();
  if (!manager) return std::nullopt;
  return SessionApp{*services.app, std::move(manager)};
}

asio::awaitable<CommandResult> session_state(std::shared_ptr<ShellServices> services) {
  const auto found = session_app(*services);
  if (!found) co_return fail_unavailable("session_state");
  co_return answer_snapshot(snapshot(*found->manager));
}

asio::awaitable<CommandResult> session_refresh(std::shared_ptr<ShellServices> services) {
  const auto found = session_app(*services);
  if (!found) co_return fail_unavailable("session_refresh");
  session::SessionStatus status;
  {
    auto locking = hold_cycle_lock(*found->manager);
    const auto held = co_await std::move(locking);
    auto stepping = session_task_step(found->app);
    co_await std::move(stepping);
    SessionManager::publish_status(found->app);
    status = snapshot(*found->manager);
  }
  co_return answer_snapshot(std::move(status));
}

// run_session_refresh_task's wait, round and release, with the commands' rule that
// once the lock is held the round runs to its end.
asio::awaitable<CommandResult> session_handover(std::shared_ptr<ShellServices> services) {
  const auto found = session_app(*services);
  if (!found) co_return fail_unavailable("session_handover");
  {
    auto locking = hold_cycle_lock(*found->manager);
    const auto held = co_await std::move(locking);
    auto stepping = session_task_step(found->app);
    co_await std::move(stepping);
  }
  co_return answer_snapshot(snapshot(*found->manager));
}

}  // namespace

Result<JsonText, std::string> status_snapshot_json(session::SessionStatus status) {
  return JsonText{session::serialize_session_status(status)};
}

void register_session_commands(CommandBodies& bodies, std::shared_ptr<ShellServices> services) {
  bodies.set("session_state", TaskBody([services](CommandArgs) { return session_state(services); }));
  bodies.set("session_refresh", TaskBody([services](CommandArgs) { return session_refresh(services); }));
  bodies.set("session_handover", TaskBody([services](CommandArgs) { return session_handover(services); }));
}

}  // namespace vorn::desktop
