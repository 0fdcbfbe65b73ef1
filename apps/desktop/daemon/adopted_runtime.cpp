/*
 * Adopts a daemon that is already running and keeps checking that it is still the same one.
 * adopt_runtime discovers it, connects, performs the handshake and stores what was proved in a
 * BridgeAdoptedRuntime. From then on reverify repeats the discovery, verify examines the process
 * and its records directly, and identity releases the peer only after reverify succeeds. The
 * checks share one failure flag, so a failure in one makes the others fail as well.
 */
#include "daemon/adopted_runtime.hpp"

#include <atomic>
#include <cstdlib>

#include "client/discovery.hpp"
#include "client/request.hpp"
#include "daemon/supervisor.hpp"
#include "log/log.hpp"
#include "protection/daemon_secret.hpp"
#include "runtime_error/runtime_error.hpp"

namespace vorn::desktop::daemon {
namespace {


std::unexpected<std::string> unavailable() { return std::unexpected(std::string(runtime::kRuntimeUnavailable)); }

std::unexpected<std::string> error_text(const runtime::IoError& error) {
  return std::unexpected(runtime::display_text(error));
}

// The handle over what one successful adoption proved; only `failed_` ever changes.
class BridgeAdoptedRuntime final : public AdoptedRuntime {
 public:
  BridgeAdoptedRuntime(std::string home, const client::DiscoveredRuntime& runtime)
      : home_(std::move(home)),
        descriptor_(runtime.descriptor),
        instance_(runtime.instance),
        base_url_(adopted_base_url(runtime.instance.endpoint)),
        daemon_(runtime.peer) {}

  [[nodiscard]] std::uint32_t pid() const override { return instance_.pid; }
  [[nodiscard]] std::string base_url() const override { return base_url_; }
  [[nodiscard]] std::string generation() const override { return instance_.generation; }
  [[nodiscard]] std::string version() const override { return descriptor_.app_version; }

  Result<void, std::string> reverify() override {
    if (failed_.load()) return unavailable();
    const auto again = client::discover_runtime_instance(home_, daemon_);
    if (!again) {
      // Any discovery error sets the flag, even a passing one. This call reports the error's own
      // text; later calls answer "unavailable" without looking again.
      failed_.store(true);
      return error_text(again.error());
    }
    // Discovery can succeed and still find another daemon, for example after a restart, so both
    // records must equal the adopted ones.
    if (again->descriptor != descriptor_ || again->instance != instance_) {
      failed_.store(true);
      return unavailable();
    }
    return {};
  }

  Result<void, std::string> verify() override {
    if (failed_.load()) return unavailable();
    if (!still_there()) {
      failed_.store(true);
      return unavailable();
    }
    return {};
  }

  Result<peer::SharedPeer, std::string> identity() override {
    VORN_TRY_VOID(reverify());
    return daemon_;
  }

 private:
  // The process, the home's "local" folder and both records, the instance unchanged.
  // The folder and the record buffers are closed and wiped on the way out.
  [[nodiscard]] bool still_there() const {
    // One deadline covers the whole check. It is tested again at the end, so records that match
    // but were read too late count as a failure.
    const auto deadline = peer::check_window_deadline();
    if (!daemon_->verify(deadline)) return false;
    const auto local = protection::open_home_child(home_, "local", false);
    if (!local) return false;
    const auto records = client::read_runtime_records(*local);
    return records && records->instance == instance_ && peer::check_deadline(deadline);
  }

  const std::string home_;
  const records::RuntimeDescriptor descriptor_;
  const records::RuntimeInstance instance_;
  const std::string base_url_;
  const peer::SharedPeer daemon_;
  // Goes from false to true and is never reset. It is atomic, and the other fields are const, so
  // the handle's own state can be read from several threads without a lock.
  std::atomic<bool> failed_{false};
};

}  // namespace

std::string adopted_base_url(const records::Endpoint& endpoint) {
  // The host is compared as text, so "localhost" is refused although it usually names the same
  // machine.
  if ((endpoint.host != "127.0.0.1" && endpoint.host != "::1") || endpoint.port == 0) {
    log::error(kLogTarget, "adopted daemon endpoint is not loopback");
    std::abort();
  }
  return origin_url(endpoint.host, endpoint.port);
}

Result<std::shared_ptr<AdoptedRuntime>, std::string> adopt_runtime(const std::filesystem::path& home) {
  const std::string text = home.string();
  auto found = client::discover_runtime_instance(text);
  if (!found) return error_text(found.error());
  // The discovered runtime is moved into the connection, so found must not be used after this; the
  // handle below is built from connection->runtime.
  auto connection = client::open_runtime_connection(std::move(*found), peer::check_window_deadline());
  if (!connection) return error_text(connection.error());
  const client::CancelHandle cancel;
  // The handshake comes before the handle is made, so a daemon that does not complete it is never
  // adopted.
  if (auto greeted = client::perform_handshake(*connection, cancel.flag()); !greeted) {
    return error_text(greeted.error());
  }
  return std::make_shared<BridgeAdoptedRuntime>(text, connection->runtime);
}

Result<std::shared_ptr<AdoptedRuntime>, std::string> RuntimeConnector::adopt_runtime(
    const std::filesystem::path& home) {
  return daemon::adopt_runtime(home);
}

}  // namespace vorn::desktop::daemon
