/*
 * Gives tests a session manager whose answers they script through public fields and whose use they
 * read from public counters. The install file is the one part with real behaviour:
 * write_install_file puts a finished file in place without replacing another, and
 * read_install_file reads the same three lines back. The counters are atomic but the scripted
 * fields are plain, so a test sets those while no host call is using them.
 */
#pragma once

// A session manager standing in for the real one: a device folder the test sets,
// auth-install.bin kept as a small text file in a real folder (created only when
// absent, through a link of a finished temporary file), scripted answers for the
// daemon's session state and the command-line logout, and counts of what was asked.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "native_transport/session_manager.hpp"

class SessionDouble final : public vorn::desktop::native_transport::SessionManager {
 public:
  using NativeInstallFile = vorn::desktop::native_transport::NativeInstallFile;
  using SessionFileContext = vorn::desktop::native_transport::SessionFileContext;
  using InstallWrite = vorn::desktop::native_transport::InstallWrite;
  using NativeErrorCode = vorn::desktop::native_transport::NativeErrorCode;
  using DaemonSessionStatus = vorn::desktop::native_transport::DaemonSessionStatus;

  std::filesystem::path device_folder() const override { return device; }

  vorn::Result<void, std::string> clear_never_registered(SessionFileContext& /*files*/) override {
    if (!marker_settles) return vorn::fail(std::string("never-registered marker unreadable"));
    return {};
  }

  // A missing file is a success without a record, not an error. The attempt is counted either way,
  // so a count of 0 proves that nobody looked.
  vorn::Result<std::optional<NativeInstallFile>, std::string> read_install_file(
      const std::filesystem::path& folder) override {
    ++reads;
    std::ifstream in(folder / "auth-install.bin");
    if (!in) return std::nullopt;
    std::string v;
    std::string id;
    std::string epoch;
    // Read to step past the version line. The record returned carries version 1 whatever the line
    // says, and a file that ends early gives empty texts.
    std::getline(in, v);
    std::getline(in, id);
    std::getline(in, epoch);
    return NativeInstallFile{1, vorn::SecretText(id), vorn::SecretText(epoch)};
  }

  // Creates the file or reports why not, and never overwrites. An existing file is AlreadyPresent
  // with create_only; without it, the result is Unavailable and the context is marked failed.
  vorn::Result<InstallWrite, NativeErrorCode> write_install_file(SessionFileContext& files,
                                                                const NativeInstallFile& record,
                                                                bool create_only) override {
    // A hook that creates the target here makes the link below find it taken, as when another
    // writer wins the race.
    if (before_write) before_write();
    const auto target = files.folder / "auth-install.bin";
    // The object's address and a counter keep names apart between doubles and between writes.
    const auto temporary = files.folder / ("auth-install.tmp-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) +
                                            "-" + std::to_string(++temporaries_));
    {
      // The inner block closes the stream, so the content is written out before the link makes it
      // visible under the final name.
      std::ofstream out(temporary);
      out << record.v << '\n' << record.install_id.view() << '\n' << record.authority_epoch.view() << '\n';
      if (!out) {
        files.failed = true;
        return vorn::fail(NativeErrorCode::Unavailable);
      }
    }
    // link fails with EEXIST when the target exists, so the check and the creation are one step.
    const bool created = ::link(temporary.c_str(), target.c_str()) == 0;
    // Saved at once, since removing the temporary file may change errno.
    const int error = errno;
    std::filesystem::remove(temporary);
    if (created) return InstallWrite::Created;
    if (error == EEXIST && create_only) return InstallWrite::AlreadyPresent;
    files.failed = true;
    return vorn::fail(NativeErrorCode::Unavailable);
  }

  vorn::Result<std::string, std::string> session_random_uuid() override {
    // The sum has twelve digits, as the last group of a UUID needs: the first call ends in
    // 100000000001, the second in 100000000002.
    return "0f8c4d6e-2a1b-4c3d-9e8f-" + std::to_string(100000000000 + ++uuids_);
  }

  boost::asio::awaitable<std::optional<DaemonSessionStatus>> read_daemon_session_state(
      const vorn::desktop::api::ApiClient& /*client*/, vorn::desktop::daemon::Supervisor& /*supervisor*/,
      const vorn::desktop::daemon::DaemonConnection& /*connection*/) override {
    // A coroutine body starts only when awaited, so a task that is created and dropped is not
    // counted.
    ++state_reads;
    co_return state;
  }

  boost::asio::awaitable<vorn::Result<void, std::string>> record_cli_logout_signout() override {
    ++logout_settlements;
    // The settlement is counted even when it is scripted to fail.
    if (logout_failure) co_return vorn::fail(*logout_failure);
    co_return vorn::Result<void, std::string>{};
  }

  void publish_status() override { ++published; }

  std::filesystem::path device;
  bool marker_settles = true;
  std::function<void()> before_write;  // runs before every write: another writer's moment
  std::optional<DaemonSessionStatus> state;
  std::optional<std::string> logout_failure;
  std::atomic<int> reads = 0;
  std::atomic<int> state_reads = 0;
  std::atomic<int> logout_settlements = 0;
  std::atomic<int> published = 0;

 private:
  std::atomic<int> temporaries_ = 0;
  std::atomic<long long> uuids_ = 0;
};
