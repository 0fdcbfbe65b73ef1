#pragma once

// The application as the set-up makes it, without windows: the framework's core
// (its runtime runs the tasks), a session manager over a device store folder of the
// test's own (0700, its user-data key below T/state, the fixture machine's hardware
// in its cache), the sign-in state on the test environment, and a Supervisor over a
// private data home whose daemon the test adopts and publishes. The events
// "session:changed" and "browser-auth:changed" are recorded in the order heard.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "daemon/supervisor.hpp"
#include "device/device_keys.hpp"
#include "device_identity/identity_check.hpp"
#include "framework/app.hpp"
#include "framework/core.hpp"
#include "identity_manager.hpp"
#include "scoped_env.hpp"
#include "session/session_manager.hpp"
#include "signin/signin_state.hpp"
#include "signin_test_environment.hpp"
#include "supervisor_fixture.hpp"
#include "temp_folder.hpp"

namespace vorn::desktop::native_sync::test {

inline constexpr std::string_view kCloudUrl = "https://127.0.0.1:8443";
inline constexpr const char* kDaemonUrl = "http://127.0.0.1:27100";

// A hand-over record of the daemon generation `generation`.
inline session::DaemonHandoverState handover_of(session::HandoverSession session, bool sync_ready,
                                                std::optional<std::uint64_t> generation) {
  session::DaemonHandoverState state;
  state.session = session;
  state.sync_ready = sync_ready;
  state.generation = generation;
  return state;
}

struct Heard {
  std::string event;
  std::string payload;
};

class SessionHome : public ::testing::Test {
 protected:
  SessionHome() {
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

    daemon::Supervisor::Parts daemon_parts;
    daemon_parts.home = std::make_shared<daemon::SupervisedHome>(
        daemon::DataHome{daemon_home.path(), daemon::DataDirSource::Setting});
    daemon_parts.emitter = [](std::string_view, std::string) -> Result<void, std::string> { return {}; };
    daemon_parts.trail = &trail;
    supervisor = std::make_shared<daemon::Supervisor>(std::move(daemon_parts));
    app.manage<daemon::Supervisor>(supervisor);

    for (const char* event : {"session:changed", "browser-auth:changed"}) {
      app.listen(event, [this, event](std::string_view payload) {
        const std::scoped_lock lock(mutex_);
        heard_.push_back({event, std::string(payload)});
      });
    }
  }
  ~SessionHome() override { core_->runtime->shutdown(); }

  // The events heard so far.
  [[nodiscard]] std::vector<Heard> heard() {
    const std::scoped_lock lock(mutex_);
    return heard_;
  }
  [[nodiscard]] std::vector<std::string> session_payloads() {
    std::vector<std::string> payloads;
    for (Heard& one : heard()) {
      if (one.event == "session:changed") payloads.push_back(std::move(one.payload));
    }
    return payloads;
  }

  // The fixture machine's identity, created in the store; its device id.
  std::string load_identity() {
    auto identity = device::ensure_device_identity(*manager);
    EXPECT_TRUE(identity.has_value()) << (identity ? "" : identity.error().message);
    return identity ? identity->get().device_id : "";
  }

  // The adopted daemon `pid` running with a token: its connection's epoch.
  std::uint64_t publish_daemon(std::uint32_t pid) {
    supervisor->lock_state()->adopted = std::make_shared<FakeAdopted>(pid, kDaemonUrl);
    write_text(daemon_home.path() / "vornd.token", "daemon-token");
    std::filesystem::permissions(daemon_home.path() / "vornd.token",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    supervisor->publish_status(running(kDaemonUrl, pid));
    auto connection = supervisor->connection_snapshot();
    EXPECT_TRUE(connection) << (connection ? "" : connection.error());
    return connection ? connection->epoch : 0;
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(app.runtime(), std::move(task), boost::asio::use_future).get();
  }

 private:
  std::shared_ptr<fw::detail::Core> core_ = std::make_shared<fw::detail::Core>();
  TempFolder home_;
  ScopedEnv state_home_{"XDG_STATE_HOME", (home_.path() / "state").c_str()};
  std::mutex mutex_;
  std::vector<Heard> heard_;

 protected:
  fw::AppHandle app{core_};
  std::filesystem::path folder = home_.path() / "data/device";
  std::shared_ptr<vorn::test::SigninTestEnvironment> env =
      std::make_shared<vorn::test::SigninTestEnvironment>(std::make_shared<ManualClock>());
  std::shared_ptr<signin::Signin> signin = std::make_shared<signin::Signin>(env);
  std::shared_ptr<session::SessionManager> manager;
  TempFolder daemon_home;
  daemon::DaemonTrail trail;
  std::shared_ptr<daemon::Supervisor> supervisor;
};

}  // namespace vorn::desktop::native_sync::test
