#pragma once

// The sign-in state on the test environment: the framework's core without windows
// (its runtime runs the sign-in's tasks), the application's emits of
// "browser-auth:changed" recorded, the state's listener recording what it is told,
// and the jitter's drawn value fixed through the request stamp's random seam.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/native_proof.hpp"
#include "framework/app.hpp"
#include "framework/core.hpp"
#include "signin/signin_state.hpp"
#include "signin_test_environment.hpp"

namespace vorn::desktop::signin::test {

// The jitter's u for the holder's lifetime: the stamp seam's first four bytes,
// little-endian.
struct FixedJitter {
  explicit FixedJitter(std::uint32_t u) {
    cloud::StampRandomForTests random;
    for (std::size_t i = 0; i < 4; ++i) random.bytes[i] = static_cast<unsigned char>(u >> (8 * i));
    cloud::set_stamp_random_for_tests(random);
  }
  ~FixedJitter() { cloud::set_stamp_random_for_tests(std::nullopt); }
  FixedJitter(const FixedJitter&) = delete;
  FixedJitter& operator=(const FixedJitter&) = delete;
};

class SigninFixture : public ::testing::Test {
 protected:
  SigninFixture() {
    core_->runtime = std::make_unique<fw::Runtime>(1, 1);
    app.listen(std::string(kSigninChangedEvent), [this](std::string_view payload) {
      const std::scoped_lock lock(mutex_);
      emitted_.emplace_back(payload);
    });
    signin->set_listener([this](const SigninStatus& status) {
      const std::scoped_lock lock(mutex_);
      heard_.push_back(status);
    });
  }
  ~SigninFixture() override { stop_runtime(); }
  // Ends the sign-in's tasks, those nobody waits for included; idempotent.
  void stop_runtime() { core_->runtime->shutdown(); }

  template <class T>
  std::future<T> start(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(app.runtime(), std::move(task), boost::asio::use_future);
  }

  [[nodiscard]] std::vector<std::string> emitted() {
    const std::scoped_lock lock(mutex_);
    return emitted_;
  }
  [[nodiscard]] std::vector<SigninStatus> heard() {
    const std::scoped_lock lock(mutex_);
    return heard_;
  }

 private:
  std::shared_ptr<fw::detail::Core> core_ = std::make_shared<fw::detail::Core>();
  std::mutex mutex_;
  std::vector<std::string> emitted_;
  std::vector<SigninStatus> heard_;

 protected:
  fw::AppHandle app{core_};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<vorn::test::SigninTestEnvironment> env = std::make_shared<vorn::test::SigninTestEnvironment>(clock);
  std::shared_ptr<Signin> signin = std::make_shared<Signin>(env);
};

}  // namespace vorn::desktop::signin::test
