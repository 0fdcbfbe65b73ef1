#pragma once

// The sign-in state with a home of the test's own: the device store folder (0700)
// with its protection key beside it, a session manager over that folder whose
// client goes to the account-service stand-in, and both registered with the
// application as the set-up registers them. The device identity is the fixture
// machine's, loaded from the files of a clean start.

#include <filesystem>
#include <memory>
#include <string>

#include "account_server.hpp"
#include "cloud/cloud_client.hpp"
#include "device/device_keys.hpp"
#include "device_identity/identity_check.hpp"
#include "device/secret_store.hpp"
#include "identity_manager.hpp"
#include "scoped_env.hpp"
#include "session/session_manager.hpp"
#include "signin_fixture.hpp"
#include "temp_folder.hpp"
#include "test_session_manager.hpp"

namespace vorn::desktop::signin::test {

inline constexpr std::string_view kInstallId = "0b9e5d1c-2f43-4a8e-9c71-5d2e8f3a6b10";

class SigninHome : public SigninFixture {
 protected:
  SigninHome() {
    manager = desktop::test::make_test_manager(folder, server.origin(), blocking.get_executor());
    app.manage<session::SessionManager>(manager);
    app.manage<Signin>(signin);
    app.manage<session::SigninStatusReset>(signin);
  }
  // The tasks go before the stand-in and the pool they use.
  ~SigninHome() override { stop_runtime(); }

  [[nodiscard]] device::SecretStore store() const { return manager->parts().secret_store; }

  // Loads the fixture machine's identity and registers it with the stand-in for
  // kInstallId; its device id (empty when the load failed the test).
  std::string load_fixture_identity() {
    *manager->lock_hardware() = desktop::test::fixture_hardware();
    auto identity = device::ensure_device_identity(*manager);
    EXPECT_TRUE(identity.has_value()) << (identity ? "" : identity.error().message);
    if (!identity) return "";
    const device::DeviceIdentity& loaded = identity->get();
    server.register_device({loaded.device_id, std::string(kInstallId), device::base64_padded(loaded.keys.sign_public())});
    return loaded.device_id;
  }

  TempFolder home;
  std::filesystem::path folder = home.path() / "data/device";
  ScopedEnv state_home{"XDG_STATE_HOME", (home.path() / "state").c_str()};
  vorn::test::AccountServer server;
  ScopedEnv ca{"VORN_TEST_ACCOUNT_CA", server.ca_file().c_str()};
  ScopedEnv proxies[8] = {{"https_proxy", nullptr}, {"HTTPS_PROXY", nullptr}, {"all_proxy", nullptr},
                          {"ALL_PROXY", nullptr},   {"no_proxy", nullptr},    {"NO_PROXY", nullptr},
                          {"http_proxy", nullptr},  {"HTTP_PROXY", nullptr}};
  boost::asio::thread_pool blocking{2};
  std::shared_ptr<session::SessionManager> manager;
};

}  // namespace vorn::desktop::signin::test
