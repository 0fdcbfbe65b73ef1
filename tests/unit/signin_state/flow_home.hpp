#pragma once

// The browser sign-in flow on the test environment where a session can come to be
// (fenced_home.hpp), the store's file operations reading signin.bin back after each
// replacement and able to fail one write of it. The stand-in answers create, poll
// and redeem as a case scripts them; the redeem answer grants the fixture session's
// shell grant for this device.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenced_home.hpp"
#include "platform/private_files.hpp"
#include "session_fixture.hpp"
#include "signin/flow.hpp"
#include "signin/signin_file.hpp"

namespace vorn::desktop::signin::test {

namespace fixture = desktop::test;

inline constexpr std::string_view kRequestId = "1d2c3b4a-5968-4776-8584-93a2b1c0d9e8";
inline constexpr std::string_view kRedemptionId = "2e3d4c5b-6a79-4887-9695-a4b3c2d1e0f9";
inline constexpr std::string_view kTransactionId = "5b0c1d2e-3f40-4a51-8b62-7c8d9e0fa1b2";
inline constexpr std::string_view kTransactionCode = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
inline constexpr std::string_view kUserCode = "ABCDE-FGHJK";
inline constexpr std::string_view kExpiresAt = "2030-01-01T00:00:00.000Z";
inline constexpr std::string_view kCreatePath = "/v1/auth/native/transactions";
inline constexpr std::string_view kPollPath = "/v1/auth/native/poll";
inline constexpr std::string_view kRedeemPath = "/v1/auth/native/redeem";
inline constexpr std::string_view kCancelPath = "/v1/auth/native/cancel";

// The system's file operations; signin.bin is read back after each replacement, and
// its write numbered `fail_signin_write` (counting from 1) fails.
class SigninFileOps final : public platform::PrivateFileOps {
 public:
  platform::PrivateResult write_new(const std::filesystem::path& path, std::span<const unsigned char> bytes) override {
    if (path.filename().string().find(kSigninFileName) != std::string::npos &&
        ++signin_writes == fail_signin_write.load()) {
      return std::unexpected(std::string("disk full"));
    }
    return real_.write_new(path, bytes);
  }
  platform::PrivateResult replace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    auto replaced = real_.replace(from, to);
    if (replaced && to.filename() == kSigninFileName) {
      auto read = read_signin_file(to.parent_path());
      const std::scoped_lock lock(mutex_);
      if (read && *read) written_.push_back(std::move(**read));
    }
    return replaced;
  }
  platform::PrivateResult sync_folder(const std::filesystem::path& folder) override {
    return real_.sync_folder(folder);
  }

  [[nodiscard]] std::vector<SigninFile> written() {
    const std::scoped_lock lock(mutex_);
    return written_;
  }

  std::atomic<int> signin_writes{0};
  std::atomic<int> fail_signin_write{0};

 private:
  platform::SystemPrivateFileOps real_;
  std::mutex mutex_;
  std::vector<SigninFile> written_;
};

inline vorn::test::ScriptedReply reply(unsigned status, std::string body, vorn::test::HeaderLines headers = {}) {
  headers.emplace_back("Content-Type", "application/json");
  return {vorn::test::ScriptedReply::Kind::Answer, status, std::move(headers), std::move(body)};
}

inline vorn::test::ScriptedReply refusal(unsigned status, std::string_view code) {
  return reply(status, R"({"error":")" + std::string(code) + R"(","message":"not now"})");
}

class FlowHome : public FencedHome<SigninFileOps> {
 protected:
  FlowHome() {
    server.script("POST", std::string(kCreatePath),
                  reply(201, R"({"transaction_id":")" + std::string(kTransactionId) + R"(","transaction_code":")" +
                                 std::string(kTransactionCode) + R"(","expires_at":")" + std::string(kExpiresAt) +
                                 R"(","user_code":")" + std::string(kUserCode) + R"("})"));
    script_redeem();
    attempt = signin->next_attempt();
  }
  // A new sign-in's file at step create, made now.
  [[nodiscard]] SigninFile fresh_file() const {
    SigninFile file;
    file.request_id = SecretText(kRequestId);
    file.redemption_id = SecretText(kRedemptionId);
    file.install_id = SecretText(fixture::kSessionInstallId);
    file.started_ms = env->now_ms();
    file.deadline_ms = file.started_ms + 900'000;
    return file;
  }
  // The file after creation: step wait with the stand-in's transaction.
  [[nodiscard]] SigninFile waiting_file() const {
    SigninFile file = fresh_file();
    file.step = SigninStep::wait;
    file.transaction = Transaction{SecretText(kTransactionId), SecretText(kTransactionCode), SecretText(kUserCode),
                                   std::string(kExpiresAt)};
    return file;
  }

  // Poll answers in turn, one per poll: "network" is a network failure, any other
  // text the stand-in's reply with that status. Each wait moves to the next answer.
  void script_polls(std::vector<std::string> answers) {
    poll_answers = std::move(answers);
    answer_poll(0);
    const std::scoped_lock lock(env->mutex);
    env->on_sleep = [this, next = std::make_shared<std::size_t>(0)](std::uint64_t) { answer_poll(++*next); };
  }

  // The redeem reply for the file's ids, granting the fixture session's shell grant.
  void script_redeem() {
    SecretBytes grant;
    fixture::native_session({device_id, sign_pub}).native->grant.serialize(grant);
    server.script("POST", std::string(kRedeemPath),
                  reply(200, R"({"protocol":"vorn-native-auth/v2","transaction_id":")" + std::string(kTransactionId) +
                                 R"(","redemption_id":")" + std::string(kRedemptionId) +
                                 R"(","status":"active","grant":)" + std::string(grant.view()) + "}"));
  }

  // The flow on the runtime, the manual clock moved to each wait's end.
  SigninOutcome run(SigninFile& file) {
    const device::SecretStore flow_store = store();
    auto done = start(run_browser_signin(*signin, *manager, flow_store, file, attempt));
    while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) clock->advance_to_next();
    return done.get();
  }

  // Whether `cycle_lock`, then `operations`, could be taken; a held one blocks it.
  bool take_both_locks() {
    return start([](session::SessionManager& m) -> boost::asio::awaitable<bool> {
             auto flows = co_await m.cycle_lock().lock();
             auto operations = co_await m.operations().lock();
             co_return true;
           }(*manager))
        .get();
  }

  std::vector<std::string> poll_answers;

 private:
  void answer_poll(std::size_t index) {
    if (index >= poll_answers.size()) return;
    if (poll_answers[index] == "network") {
      const std::scoped_lock lock(env->mutex);
      env->poll_errors.push_back(cloud::NativeCallError::of(cloud::NativeCallError::Kind::Transport));
      return;
    }
    server.script("POST", std::string(kPollPath), reply(200, R"({"status":")" + poll_answers[index] + R"("})"));
  }
};

}  // namespace vorn::desktop::signin::test
