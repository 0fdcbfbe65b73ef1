#pragma once

// A sign-in environment for tests: its time is a manual clock that moves only when
// the test moves it (`now_ms` counts from `start_ms`), browser opens are recorded
// and answered as scripted, operations 4 to 13 answer what the test set, and the
// account-service requests either answer the next scripted error of their queue or
// go to the real device-signed calls over the context's client (in tests, the
// account-service stand-in's).
// Members a test sets are read by the sign-in code on its own threads: set them
// before the code runs, or under `mutex`.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/cloud_client.hpp"
#include "device_identity/identity_check.hpp"
#include "manual_clock.hpp"
#include "signin/environment.hpp"

namespace vorn::test {

namespace signin = vorn::desktop::signin;
namespace cloud = vorn::desktop::cloud;
namespace native_transport = vorn::desktop::native_transport;

class SigninTestEnvironment final : public signin::SigninEnvironment {
 public:
  using NativeErrorCode = native_transport::NativeErrorCode;
  template <class T>
  using Answer = vorn::Result<T, cloud::NativeCallError>;

  explicit SigninTestEnvironment(std::shared_ptr<ManualClock> clock, std::int64_t start_ms = 1'700'000'000'000)
      : clock_(std::move(clock)), start_ms_(start_ms) {}

  [[nodiscard]] ManualClock& clock() { return *clock_; }

  // Scripted answers, read under `mutex`.
  std::mutex mutex;
  bool browser_fails = false;
  std::optional<std::string> name = std::string("test-machine");
  vorn::Result<void, signin::PrepareError> prepared;
  vorn::Result<void, NativeErrorCode> admitted;
  bool child_available = true;
  std::optional<native_transport::DaemonSessionMarkers> markers;
  std::optional<native_transport::DaemonSessionIdentity> identity;
  bool sign_out_fails = false;
  // Runs as operation 5 begins, before it answers: what the preparation observes.
  std::function<void()> on_prepare;
  // Runs as operation 10 begins, before it answers: what the sign-out observes.
  std::function<void()> on_sign_out;
  vorn::Result<vorn::SecretBytes, NativeErrorCode> native_reply =
      vorn::fail(native_transport::NativeErrorCode::Unavailable);
  // Runs as a sleep begins, before its timer: a test's moment to act in the gap
  // between a wait's start and its sleep.
  std::function<void(std::uint64_t ms)> on_sleep;
  // When set, operation 12 runs it instead of answering `native_reply`: the real
  // transport's seam.
  std::function<boost::asio::awaitable<vorn::Result<vorn::SecretBytes, NativeErrorCode>>(
      const native_transport::NativeInstallFile&, const cloud::NativeTargetDevice&, vorn::SecretBytes)>
      native_operation_hook;
  // Runs as the session task's step, after it is counted: what the step records.
  std::function<void(vorn::desktop::session::SessionManager&)> on_session_task_step;
  // When set, awaited as the step after `on_session_task_step`: a real round of the
  // session task, for tests whose daemon takes the hand-over itself.
  std::function<boost::asio::awaitable<void>(vorn::desktop::session::SessionManager&)> session_task_round;
  // The account service: scripted errors first, one per call, then the real calls.
  std::deque<cloud::NativeCallError> create_errors, poll_errors, redeem_errors, cancel_errors, refresh_errors,
      grant_errors;

  // What the sign-in code did.
  [[nodiscard]] std::vector<std::uint64_t> sleeps() {
    const std::scoped_lock lock(mutex);
    return sleeps_;
  }
  [[nodiscard]] std::vector<std::string> opened() {
    const std::scoped_lock lock(mutex);
    return opened_;
  }
  // The messages operation 12 was given, and the test clock at each read of the
  // daemon's session.
  [[nodiscard]] std::vector<std::string> messages() {
    const std::scoped_lock lock(mutex);
    return messages_;
  }
  [[nodiscard]] std::vector<std::int64_t> daemon_reads_at() {
    const std::scoped_lock lock(mutex);
    return daemon_reads_at_;
  }
  [[nodiscard]] std::size_t cli_logout_steps() {
    const std::scoped_lock lock(mutex);
    return cli_logout_steps_;
  }
  // How often operations 5 and 9 were called.
  [[nodiscard]] std::size_t prepares() {
    const std::scoped_lock lock(mutex);
    return prepares_;
  }
  [[nodiscard]] std::size_t daemon_session_reads() {
    const std::scoped_lock lock(mutex);
    return daemon_session_reads_;
  }
  [[nodiscard]] std::size_t sign_outs() {
    const std::scoped_lock lock(mutex);
    return sign_outs_;
  }
  [[nodiscard]] std::size_t session_task_steps() {
    const std::scoped_lock lock(mutex);
    return session_task_steps_;
  }

  std::int64_t now_ms() override {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now().time_since_epoch());
    return start_ms_ + since.count();
  }

  boost::asio::awaitable<void> sleep_ms(std::uint64_t ms) override {
    std::function<void(std::uint64_t)> hook;
    {
      const std::scoped_lock lock(mutex);
      sleeps_.push_back(ms);
      hook = on_sleep;
    }
    if (hook) hook(ms);
    co_await clock_->sleep(std::chrono::milliseconds(ms));
  }

  bool open_browser(std::string_view url) override {
    const std::scoped_lock lock(mutex);
    opened_.emplace_back(url);
    return browser_fails;
  }

  std::optional<std::string> device_name() override {
    const std::scoped_lock lock(mutex);
    return name;
  }

  boost::asio::awaitable<vorn::Result<void, signin::PrepareError>> prepare() override {
    std::function<void()> hook;
    {
      const std::scoped_lock lock(mutex);
      ++prepares_;
      hook = on_prepare;
    }
    if (hook) hook();
    const std::scoped_lock lock(mutex);
    co_return prepared;
  }

  vorn::Result<void, NativeErrorCode> admit(vorn::desktop::session::SessionManager&) override {
    const std::scoped_lock lock(mutex);
    return admitted;
  }

  bool daemon_child_available() override {
    const std::scoped_lock lock(mutex);
    return child_available;
  }

  boost::asio::awaitable<std::optional<native_transport::DaemonSessionMarkers>> read_daemon_session() override {
    const std::int64_t now = now_ms();
    const std::scoped_lock lock(mutex);
    daemon_reads_at_.push_back(now);
    co_return markers;
  }

  boost::asio::awaitable<std::optional<native_transport::DaemonSessionIdentity>> daemon_session() override {
    const std::scoped_lock lock(mutex);
    ++daemon_session_reads_;
    co_return identity;
  }

  boost::asio::awaitable<bool> sign_out_daemon() override {
    std::function<void()> hook;
    {
      const std::scoped_lock lock(mutex);
      ++sign_outs_;
      hook = on_sign_out;
    }
    if (hook) hook();
    const std::scoped_lock lock(mutex);
    co_return sign_out_fails;
  }

  boost::asio::awaitable<void> cli_logout_step(vorn::desktop::session::SessionManager&) override {
    const std::scoped_lock lock(mutex);
    ++cli_logout_steps_;
    co_return;
  }

  boost::asio::awaitable<vorn::Result<vorn::SecretBytes, NativeErrorCode>> native_operation(
      const native_transport::NativeInstallFile& install, const cloud::NativeTargetDevice& device,
      vorn::SecretBytes message) override {
    decltype(native_operation_hook) hook;
    {
      const std::scoped_lock lock(mutex);
      messages_.emplace_back(message.view());
      hook = native_operation_hook;
    }
    if (hook) co_return co_await hook(install, device, std::move(message));
    const std::scoped_lock lock(mutex);
    co_return native_reply;
  }

  boost::asio::awaitable<void> session_task_step(vorn::desktop::session::SessionManager& manager) override {
    std::function<void(vorn::desktop::session::SessionManager&)> step;
    std::function<boost::asio::awaitable<void>(vorn::desktop::session::SessionManager&)> round;
    {
      const std::scoped_lock lock(mutex);
      ++session_task_steps_;
      step = on_session_task_step;
      round = session_task_round;
    }
    if (step) step(manager);
    if (round) {
      auto running = round(manager);
      co_await std::move(running);
    }
  }

  signin::NativeCall<cloud::NativeCreateReplyV2> create_transaction(const vorn::desktop::device::DeviceContext& context,
                                                                   const cloud::NativeCreateRequest& request) override {
    if (auto error = scripted(create_errors)) co_return vorn::fail(std::move(*error));
    co_return co_await cloud::create_native_transaction(*context.cloud_client, context.keys, request);
  }

  signin::NativeCall<cloud::NativePollReplyV2> poll_transaction(const vorn::desktop::device::DeviceContext& context,
                                                               const cloud::NativePollRequest& request) override {
    if (auto error = scripted(poll_errors)) co_return vorn::fail(std::move(*error));
    co_return co_await cloud::poll_native_transaction(*context.cloud_client, context.keys, request);
  }

  signin::NativeCall<cloud::NativeRedeemReplyV2> redeem_transaction(const vorn::desktop::device::DeviceContext& context,
                                                                   const cloud::NativeRedeemRequest& request) override {
    if (auto error = scripted(redeem_errors)) co_return vorn::fail(std::move(*error));
    co_return co_await cloud::redeem_native_transaction(*context.cloud_client, context.keys, request);
  }

  signin::NativeCall<void> cancel_transaction(const vorn::desktop::device::DeviceContext& context,
                                             const cloud::NativeCancelRequest& request, bool legacy_reply) override {
    if (auto error = scripted(cancel_errors)) co_return vorn::fail(std::move(*error));
    co_return co_await cloud::cancel_native_transaction(*context.cloud_client, context.keys, request, legacy_reply);
  }

  signin::NativeCall<cloud::NativeRefreshReply> refresh_native(const vorn::desktop::device::DeviceContext& context,
                                                              const cloud::NativeRefreshRequest& request) override {
    if (auto error = scripted(refresh_errors)) co_return vorn::fail(std::move(*error));
    co_return co_await cloud::refresh_native_grant(*context.cloud_client, request, context.keys);
  }

  signin::NativeCall<cloud::NativeDaemonGrantReply> daemon_grant(const vorn::desktop::device::DeviceContext& context,
                                                                const vorn::SecretText& op_id,
                                                                const vorn::SecretText& access_token,
                                                                std::string_view device_id,
                                                                std::string_view install_id) override {
    if (auto error = scripted(grant_errors)) co_return vorn::fail(std::move(*error));
    co_return co_await cloud::request_daemon_grant(*context.cloud_client, context.keys, op_id, access_token, device_id, install_id);
  }

 private:
  std::optional<cloud::NativeCallError> scripted(std::deque<cloud::NativeCallError>& queue) {
    const std::scoped_lock lock(mutex);
    if (queue.empty()) return std::nullopt;
    cloud::NativeCallError next = std::move(queue.front());
    queue.pop_front();
    return next;
  }

  std::shared_ptr<ManualClock> clock_;
  std::int64_t start_ms_;
  std::vector<std::uint64_t> sleeps_;
  std::vector<std::string> opened_;
  std::vector<std::string> messages_;
  std::vector<std::int64_t> daemon_reads_at_;
  std::size_t cli_logout_steps_ = 0;
  std::size_t session_task_steps_ = 0;
  std::size_t sign_outs_ = 0;
  std::size_t prepares_ = 0;
  std::size_t daemon_session_reads_ = 0;
};

}  // namespace vorn::test
