#pragma once

// The application as the set-up makes it, without windows and without a
// Supervisor: the framework's core (its runtime runs the tasks), a session manager
// over a device store folder of the test's own (0700, its user-data key below
// T/state, the fixture machine's hardware in its cache) and the sign-in state on
// the test environment, whose session task step the test scripts.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "device/device_keys.hpp"
#include "device_identity/identity_check.hpp"
#include "framework/app.hpp"
#include "framework/core.hpp"
#include "identity_manager.hpp"
#include "scoped_env.hpp"
#include "session/session_manager.hpp"
#include "signin/signin_state.hpp"
#include "signin_test_environment.hpp"
#include "temp_folder.hpp"

namespace vorn::desktop::native_sync::test {

inline constexpr std::string_view kCloudUrl = "https://127.0.0.1:8443";

// A hand-over record of the daemon generation `generation`.
inline session::DaemonHandoverState handover_of(session::HandoverSession session, bool sync_ready,
                                                std::optional<std::uint64_t> generation) {
  session::DaemonHandoverState state;
  state.session = session;
  state.sync_ready = sync_ready;
  state.generation = generation;
  return state;
}

class SessionApp {
 public:
  SessionApp() {
    core_->runtime = std::make_unique<fw::Runtime>(1, 1);
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder.parent_path(), std::filesystem::perms::owner_all);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    session::SessionManager::Parts parts;
    parts.home = folder;
    parts.secret_store = device::make_secret_store(folder);
    parts.base_url = std::string(kCloudUrl);
    parts.app_version = "0.3.21";
    manager = std::make_shared<session::SessionManager>(std::move(parts));
    *manager->lock_hardware() = desktop::test::fixture_hardware();
    app.manage<session::SessionManager>(manager);
    app.manage<signin::Signin>(signin);
    app.manage<session::SigninStatusReset>(signin);
  }
  ~SessionApp() { core_->runtime->shutdown(); }
  SessionApp(const SessionApp&) = delete;
  SessionApp& operator=(const SessionApp&) = delete;

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(app.runtime(), std::move(task), boost::asio::use_future).get();
  }

  // The session task's step from now on.
  void on_session_step(std::function<void(session::SessionManager&)> step) {
    const std::scoped_lock lock(env->mutex);
    env->on_session_task_step = std::move(step);
  }

 private:
  std::shared_ptr<fw::detail::Core> core_ = std::make_shared<fw::detail::Core>();
  TempFolder home_;
  ScopedEnv state_home_{"XDG_STATE_HOME", (home_.path() / "state").c_str()};

 public:
  fw::AppHandle app{core_};
  std::filesystem::path folder = home_.path() / "data/device";
  std::shared_ptr<vorn::test::SigninTestEnvironment> env =
      std::make_shared<vorn::test::SigninTestEnvironment>(std::make_shared<ManualClock>());
  std::shared_ptr<signin::Signin> signin = std::make_shared<signin::Signin>(env);
  std::shared_ptr<session::SessionManager> manager;
};

// What a session task's step records when the daemon took the vault: the key
// loaded, then sync ready for `generation` with the hand-over in `session`.
inline std::function<void(session::SessionManager&)> records_vault_for(std::uint64_t generation,
                                                                       session::HandoverSession handover) {
  return [generation, handover](session::SessionManager& target) {
    if (!session::sync_vault_load(*target.sync_vault())) return;
    auto state = target.lock_state();
    state->handover = handover_of(handover, true, generation);
  };
}

}  // namespace vorn::desktop::native_sync::test
