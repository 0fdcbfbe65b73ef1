#pragma once

// The application of session_app.hpp with a Supervisor over a private data home
// whose daemon the test adopts and publishes; the events "session:changed" and
// "browser-auth:changed" are recorded in the order heard.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "daemon/supervisor.hpp"
#include "session_app.hpp"
#include "supervisor_fixture.hpp"

namespace vorn::desktop::native_sync::test {

inline constexpr const char* kDaemonUrl = "http://127.0.0.1:27100";

struct Heard {
  std::string event;
  std::string payload;
};

class SessionHome : public ::testing::Test, public SessionApp {
 protected:
  SessionHome() {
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

 private:
  std::mutex mutex_;
  std::vector<Heard> heard_;

 protected:
  TempFolder daemon_home;
  daemon::DaemonTrail trail;
  std::shared_ptr<daemon::Supervisor> supervisor;
};

}  // namespace vorn::desktop::native_sync::test
