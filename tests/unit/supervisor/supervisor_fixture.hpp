/*
 * Builds a supervisor whose surroundings a test can steer and inspect without a real daemon. The
 * emitter handed to the supervisor stores each event under a mutex before it reports success or
 * the failure a test has set, and emitted() reads the list under the same mutex. Supervisor state
 * is reached through lock_state(), which the helpers hold only for a single access. The free
 * functions build statuses to pass in or to compare with.
 */
#pragma once

// A Supervisor over a private data home of the test's own, whose events are
// recorded, with its own daemon trail; and an adopted daemon whose answers the
// test sets.

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/supervisor.hpp"
#include "temp_folder.hpp"

// Pid and base URL are fixed at construction, and the version matches the one that running() fills
// in. Peer identity always fails, so this fake cannot stand in where a real peer is needed.
class FakeAdopted final : public vorn::desktop::daemon::AdoptedRuntime {
 public:
  FakeAdopted(std::uint32_t pid, std::string base_url) : pid_(pid), base_url_(std::move(base_url)) {}
  [[nodiscard]] std::uint32_t pid() const override { return pid_; }
  [[nodiscard]] std::string base_url() const override { return base_url_; }
  [[nodiscard]] std::string generation() const override { return "generation"; }
  [[nodiscard]] std::string version() const override { return "0.3.21"; }
  // A test clears still_same to act out a daemon that is no longer the adopted one. verify()
  // follows the same switch, so the two cannot disagree.
  vorn::Result<void, std::string> reverify() override {
    if (!still_same) return vorn::fail(std::string("runtime unavailable"));
    return {};
  }
  vorn::Result<void, std::string> verify() override { return reverify(); }
  vorn::Result<vorn::peer::SharedPeer, std::string> identity() override {
    return vorn::fail(std::string("runtime unavailable"));
  }

  bool still_same = true;

 private:
  std::uint32_t pid_;
  std::string base_url_;
};

struct Emitted {
  std::string event;
  std::string payload;
};

class SupervisorFixture {
 public:
  SupervisorFixture() {
    vorn::desktop::daemon::Supervisor::Parts parts;
    parts.home = std::make_shared<vorn::desktop::daemon::SupervisedHome>(
        vorn::desktop::daemon::DataHome{home.path(), vorn::desktop::daemon::DataDirSource::Setting});
    // The event is stored before the failure is returned, so emitted() also lists events whose
    // delivery was reported as failed.
    parts.emitter = [this](std::string_view event, std::string payload) -> vorn::Result<void, std::string> {
      const std::scoped_lock lock(mutex_);
      emitted_.push_back({std::string(event), std::move(payload)});
      if (emit_failure) return vorn::fail(*emit_failure);
      return {};
    };
    // The supervisor gets a plain pointer. The trail is declared before the supervisor and so is
    // destroyed after it.
    parts.trail = &trail;
    supervisor = std::make_unique<vorn::desktop::daemon::Supervisor>(std::move(parts));
  }

  // Records an adopted daemon, as the re-attach attempt does.
  std::shared_ptr<FakeAdopted> adopt(std::uint32_t pid, const std::string& base_url) {
    // The same object is shared with the supervisor, so a test can change still_same later and the
    // supervisor sees it.
    auto adopted = std::make_shared<FakeAdopted>(pid, base_url);
    supervisor->lock_state()->adopted = adopted;
    return adopted;
  }

  std::uint64_t epoch() { return supervisor->lock_state()->credential_epoch; }

  // Returns a copy made under the lock, which stays unchanged while further events arrive.
  std::vector<Emitted> emitted() {
    const std::scoped_lock lock(mutex_);
    return emitted_;
  }

  // Writes vornd.token with these bytes and mode.
  void write_token(const std::string& bytes, mode_t mode = 0600) const {
    // The mode is set after the write, so the umask has no say in it and a test can choose
    // permissions wider or narrower than 0600.
    const auto file = home.path() / "vornd.token";
    write_text(file, bytes);
    ::chmod(file.c_str(), mode);
  }

  TempFolder home;  // made 0700 by mkdtemp
  vorn::desktop::daemon::DaemonTrail trail;
  std::optional<std::string> emit_failure;
  std::unique_ptr<vorn::desktop::daemon::Supervisor> supervisor;

 private:
  std::mutex mutex_;
  std::vector<Emitted> emitted_;
};

// A running status of a daemon at that origin and pid.
inline vorn::desktop::daemon::DaemonStatus running(const std::string& base_url, std::optional<std::uint32_t> pid,
                                                   bool managed = false) {
  // Code, message and detail stay unset. Without a pid the field is absent, which is a different
  // status from one with pid 0.
  vorn::desktop::daemon::DaemonStatus status;
  status.state = vorn::desktop::daemon::DaemonState::running;
  status.version = "0.3.21";
  status.base_url = base_url;
  status.pid = pid;
  status.managed = managed;
  return status;
}

inline vorn::desktop::daemon::DaemonStatus stopped() {
  // Only the state is set, so a comparison also requires that no version, base URL or pid is left
  // over from a daemon that ran before.
  vorn::desktop::daemon::DaemonStatus status;
  status.state = vorn::desktop::daemon::DaemonState::stopped;
  return status;
}
