#pragma once

// The sign-in state where a signed-in session can come to be: the fixture machine's
// identity loaded and registered with the account-service stand-in, auth-install.bin
// with the fixture session's fence, the session clock an hour before the fixture
// token's expiry, and the session manager's store going through the file
// operations `Ops`, registered with the application in place of the base's. The
// log is captured.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture_log.hpp"
#include "cloud/session_file.hpp"
#include "device/device_keys.hpp"
#include "device/device_keys_file.hpp"
#include "session/install_file.hpp"
#include "session/wall_clock.hpp"
#include "session_fixture.hpp"
#include "signin_home.hpp"
#include "test_session_manager.hpp"

namespace vorn::desktop::signin::test {

inline constexpr std::string_view kFenceEpoch = "9f8e7d6c-5b4a-4392-8180-7f6e5d4c3b2a";
inline constexpr std::uint64_t kSessionNow = desktop::test::kSessionExp - 3600;

template <class Ops>
class FencedHome : public SigninHome {
 protected:
  FencedHome() {
    session::set_now_unix_seconds_for_tests(kSessionNow);
    manager = desktop::test::make_test_manager(folder, server.origin(), blocking.get_executor(), ops);
    // The application finds this manager, not the one the base registered.
    app.objects().clear();
    app.manage<session::SessionManager>(manager);
    app.manage<Signin>(signin);
    app.manage<session::SigninStatusReset>(signin);
    device_id = load_fixture_identity();
    const auto identity = device::ensure_device_identity(*manager);
    EXPECT_TRUE(identity.has_value());
    if (identity) {
      sign_pub = device::base64_padded(identity->get().keys.sign_public());
      kx_fingerprint = device::kx_fingerprint(identity->get().keys).value_or("");
    }
    const SecretBytes install = session::serialize_install_file(
        {1, SecretText(desktop::test::kSessionInstallId), SecretText(kFenceEpoch)});
    EXPECT_TRUE(device::write_secret_store_file(store(), session::kInstallFileName, install.bytes()));
  }
  ~FencedHome() override {
    stop_runtime();
    session::set_now_unix_seconds_for_tests(std::nullopt);
  }

  [[nodiscard]] std::optional<cloud::SessionFile> stored_session() const {
    auto read = device::read_secret_store_file(folder, "session.bin", false);
    if (!read || !*read) return std::nullopt;
    auto file = cloud::SessionFile::deserialize((*read)->view());
    if (!file) return std::nullopt;
    return std::move(*file);
  }
  [[nodiscard]] std::vector<vorn::test::RecordedRequest> requests_to(std::string_view path) const {
    std::vector<vorn::test::RecordedRequest> found;
    for (auto& request : server.requests()) {
      if (request.target == path) found.push_back(request);
    }
    return found;
  }
  [[nodiscard]] std::vector<std::string> lines_with(std::string_view text) const {
    std::vector<std::string> found;
    for (const std::string& line : log.lines()) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  std::shared_ptr<Ops> ops = std::make_shared<Ops>();
  std::string device_id;
  std::string sign_pub;
  std::string kx_fingerprint;
  std::uint64_t attempt = 0;
  CapturedLog log;
};

}  // namespace vorn::desktop::signin::test
