/*
 * Decides whether a sign-in task is spawned and with which arguments, for the front end's begin
 * and for the resume at start-up. Both wait on `wait_ready` first and judge the state only
 * afterwards, since an attempt, session or hand-over may have appeared in the meantime. A loaded
 * session then makes signin.bin stale, and the attempt number comes from `Signin` before the task
 * that carries it is spawned.
 */
#include "signin/start.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <filesystem>
#include <variant>
#include <system_error>
#include <utility>

#include "device/secret_store.hpp"
#include "framework/app.hpp"
#include "log/log.hpp"
#include "session/session_manager.hpp"
#include "signin/migration.hpp"
#include "signin/problem.hpp"
#include "signin/signin_file.hpp"
#include "signin/task.hpp"


namespace vorn::desktop::signin {
namespace {

// A secret-store file that reads as existing (an empty one included).
bool store_file_exists(const std::filesystem::path& home, std::string_view name) {
  const device::SecretRead read = device::read_secret_store_file(home, name, false);
  return read && read->has_value();
}

// A cheap gate asked before the wait, so a pass with nothing to do ends early; what to resume is
// judged again afterwards.
bool anything_to_resume(session::SessionManager& manager) {
  const std::filesystem::path& home = manager.parts().home;
  if (manager.pending_handover().has_value()) return true;
  if (!manager.has_session() && store_file_exists(home, kSigninFileName)) return true;
  return store_file_exists(home, kLegacyJournalFileName);
}

// Signed out, and signin.bin holds a sign-in the task can continue.
bool resumable_signin_file(session::SessionManager& manager) {
  // A read error and an absent file both answer false, so neither starts an attempt by itself.
  if (!std::holds_alternative<events::PrincipalSignedOut>(manager.events_principal())) return false;
  const SigninFileRead read = read_signin_file(manager.parts().home);
  return read && read->has_value();
}

}  // namespace

void check_signin_file(session::SessionManager& manager) {
  if (!manager.has_session()) return;
  const std::filesystem::path& home = manager.parts().home;
  const device::SecretRead read = device::read_secret_store_file(home, kSigninFileName, false);
  if (!read || !*read) return;
  log::info(kLogTarget, "step=start result=stale_signin_file_removed");
  std::error_code ignored;
  std::filesystem::remove(home / kSigninFileName, ignored);
}

boost::asio::awaitable<SigninStatus> begin_browser_signin(fw::AppHandle app, std::shared_ptr<Signin> signin) {
  const std::shared_ptr<session::SessionManager> manager = session_manager_of(app);
  auto settling = manager->wait_ready(app.objects());
  co_await std::move(settling);
  if (std::optional<SigninStatus> live = signin->live_status()) co_return std::move(*live);
  check_signin_file(*manager);
  // The copy is only asked whether it exists; its texts are wiped as it goes.
  const bool pending = manager->pending_handover().has_value();
  const std::uint64_t attempt = signin->begin_attempt();
  // Read before the spawn, so the reply cannot already show a change made by the new task. With
  // attempt 5 and a pending hand-over the task gets {5, false, false}.
  SigninStatus reply = signin->status();
  spawn_signin_task(app, SigninTaskArgs{attempt, !pending, false});
  co_return reply;
}

boost::asio::awaitable<void> resume_signin_at_start(fw::AppHandle app) {
  const std::shared_ptr<Signin> signin = app.state<Signin>();
  const std::shared_ptr<session::SessionManager> manager = app.state<session::SessionManager>();
  if (!signin || !manager) co_return;
  if (signin->is_running() || !anything_to_resume(*manager)) co_return;
  auto settling = manager->wait_ready(app.objects());
  co_await std::move(settling);
  // Asked a second time because a begin may have started an attempt during the wait.
  if (signin->is_running()) co_return;
  check_signin_file(*manager);
  const bool pending = manager->pending_handover().has_value();
  // With a hand-over pending signin.bin is not read, as the hand-over takes precedence in
  // `resume_attempt`.
  const bool resumable = !pending && resumable_signin_file(*manager);
  const std::optional<SigninTaskArgs> started = signin->resume_attempt(pending, manager->has_session(), resumable);
  if (started) spawn_signin_task(app, *started);
}

void spawn_signin_resume(const fw::AppHandle& app) {
  boost::asio::co_spawn(app.runtime(), resume_signin_at_start(app), boost::asio::detached);
}

}  // namespace vorn::desktop::signin
