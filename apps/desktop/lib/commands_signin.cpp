/*
 * Connects the browser sign-in state to the application and its commands. setup_signin makes the
 * state, gives it a listener and registers it; from then on the listener passes status changes to
 * the pages and brings the main window back after approval. The commands look the state up on each
 * call and answer unavailable until the set-up has run.
 */
#include "lib/commands_signin.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <utility>

#include "context/app_config.hpp"
#include "lib/commands_answer.hpp"
#include "lib/signin_environment.hpp"
#include "log/log.hpp"
#include "session/signin_status_reset.hpp"
#include "signin/problem.hpp"
#include "signin/start.hpp"

namespace vorn::desktop {
namespace {

void request(std::string_view what, const Result<void, std::string>& done) {
  if (!done) log::debug(signin::kLogTarget, "{} after browser approval: {}", what, done.error());
}

// Does nothing when the main window is gone. The result of each step only goes to the log, so a
// refused unminimize does not keep the window from being shown and focused.
void bring_main_window_back(const fw::AppHandle& app) {
  fw::Window* window = app.window(context::kMainWindowLabel);
  if (window == nullptr) return;
  request("unminimize", window->unminimize());
  request("show", window->show());
  request("focus", window->set_focus());
}

// The registered sign-in state; none before the set-up made it.
std::shared_ptr<signin::Signin> signin_of(const ShellServices& services) {
  // A state that is not null implies that `app` is set, which is why the command bodies
  // dereference it without a test of their own.
  return services.app ? services.app->state<signin::Signin>() : nullptr;
}

// The local `state` and the `services` parameter live in the coroutine's frame and keep both
// objects alive while the sign-in start is awaited.
boost::asio::awaitable<CommandResult> browser_auth_begin(std::shared_ptr<ShellServices> services) {
  const auto state = signin_of(*services);
  if (!state) co_return fail_unavailable("browser_auth_begin");
  auto beginning = signin::begin_browser_signin(*services->app, state);
  const signin::SigninStatus status = co_await std::move(beginning);
  co_return JsonText{signin::serialize_signin_status(status)};
}

}  // namespace

// The state holds this listener and the application holds the state, so a strong handle here would
// close an ownership cycle. The posted task locks the weak handle again, since the application may
// go before the main thread gets to it.
signin::SigninListener unminimize_after_approval(const fw::AppHandle& app) {
  return [weak = fw::WeakAppHandle(app)](const signin::SigninStatus& status) {
    const auto handle = weak.lock();
    if (!handle) return;
    signin::emit_signin_changed(*handle, status);
    if (status.status != signin::SigninStatusKind::SignedIn) return;
    handle->post_to_main([weak] {
      if (const auto main = weak.lock()) bring_main_window_back(*main);
    });
  };
}

std::shared_ptr<signin::Signin> setup_signin(fw::AppHandle& app) {
  auto state = std::make_shared<signin::Signin>(make_app_signin_environment(app));
  // Set before the state is registered, so no command can find a state without its listener. Both
  // registrations below share this one object.
  state->set_listener(unminimize_after_approval(app));
  app.manage(state);
  app.manage<session::SigninStatusReset>(state);
  return state;
}

void register_signin_commands(CommandBodies& bodies, std::shared_ptr<ShellServices> services) {
  bodies.set("browser_auth_status",
             CallingThreadBody([services](const CommandArgs&, const Caller&) -> CommandResult {
               const auto state = signin_of(*services);
               if (!state) return fail_unavailable("browser_auth_status");
               state->reset_after_sign_out(*services->app);
               return JsonText{signin::serialize_signin_status(state->status())};
             }));
  bodies.set("browser_auth_cancel",
             CallingThreadBody([services](const CommandArgs&, const Caller&) -> CommandResult {
               const auto state = signin_of(*services);
               if (!state) return fail_unavailable("browser_auth_cancel");
               return JsonText{signin::serialize_signin_status(state->cancel(*services->app))};
             }));
  bodies.set("browser_auth_begin", TaskBody([services](CommandArgs) { return browser_auth_begin(services); }));
}

}  // namespace vorn::desktop
