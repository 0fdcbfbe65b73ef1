/*
 * Builds the desktop half of a hand-over in one constructor, where each step feeds the next. The
 * device identity is made first, then registered with the account server, and the install file,
 * the grant script and the session all draw on it. Any step that fails returns early and leaves
 * ready() false, so a test has to check that before using the members. The session is both written
 * to disk and placed in the manager's memory, and the sign-in object shares the environment kept
 * here. The fixed session clock is global and lasts until the destructor, so two of these objects
 * should not overlap.
 */
#pragma once

// The desktop side of a hand-over through the real native transport: a device store
// of its own with the fixture machine's identity, the account-service stand-in with
// that device registered for the daemon's install and granting the daemon's grant
// for any operation id, auth-install.bin naming that install, and a native session
// of the fixture account bound to it whose pending record holds no grant yet. The
// session clock stands an hour before the session token's expiry.

#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "account_server.hpp"
#include "cloud/cloud_client.hpp"
#include "cloud/session_file.hpp"
#include "device/device_keys.hpp"
#include "device/secret_store.hpp"
#include "device_identity/identity_check.hpp"
#include "identity_manager.hpp"
#include "json/value.hpp"
#include "manual_clock.hpp"
#include "scoped_env.hpp"
#include "session/install_file.hpp"
#include "session/session_manager.hpp"
#include "session/wall_clock.hpp"
#include "session_fixture.hpp"
#include "signin/signin_state.hpp"
#include "signin_test_environment.hpp"
#include "test_session_manager.hpp"

namespace vorn::desktop::test {

// The operation id that the session's pending hand-over carries.
inline constexpr std::string_view kHandoverOpId = "8c9d0e1f-2a3b-4c4d-8e5f-6a7b8c9d0e1f";
// The access value put in the scripted daemon grant, distinct from the session's own token so that
// a test can tell the two apart.
inline constexpr std::string_view kDaemonAccess = "daemon-access-token";

class HandoverDesktop {
 public:
  // `daemon_device_folder`: the supervised data home's device folder the manager names.
  HandoverDesktop(const std::filesystem::path& root, std::string install_id,
                  std::optional<std::filesystem::path> daemon_device_folder = std::nullopt)
      : install_id_(std::move(install_id)) {
    // Set before the manager and the session exist, so that whatever they read from the session
    // clock falls 3600 seconds before kSessionExp.
    session::set_now_unix_seconds_for_tests(kSessionExp - 3600);
    const std::filesystem::path folder = root / "desktop/device";
    manager = make_test_manager(folder, server.origin(), blocking_.get_executor(), nullptr,
                                std::move(daemon_device_folder));
    *manager->lock_hardware() = fixture_hardware();
    const auto identity = device::ensure_device_identity(*manager);
    if (!identity) return;
    const device::DeviceIdentity& loaded = identity->get();
    const auto kx_pub = loaded.keys.kx_public();
    if (!kx_pub) return;
    // Filled in before the remaining steps because session_file(), and through it the grant
    // script, reads this member.
    device = {loaded.device_id, device::base64_padded(loaded.keys.sign_public()), device::base64_padded(*kx_pub),
              loaded.hw_hash};
    server.register_device({device.device_id, install_id_, device.sign_pub});
    // The install file must name the same install id as the server's registration and the session.
    const SecretBytes install = session::serialize_install_file({1, SecretText(install_id_), SecretText(kEpoch)});
    if (!device::write_secret_store_file(manager->secret_store(), session::kInstallFileName, install.bytes())) return;
    grant_for_any_op_id();
    cloud::SessionFile file = session_file();
    // The file is persisted before it is moved into the manager's state on the next line, since
    // after the move it no longer holds the session.
    if (!manager->persist_session(folder, file)) return;
    manager->lock_state()->session = std::move(file);
    // The markers name this device's own signing key, so the daemon side appears to belong to the
    // same device.
    env->markers = native_transport::DaemonSessionMarkers{std::nullopt, device.sign_pub, true};
    ready_ = true;
  }
  // Removes the process-wide clock override, which would otherwise carry over into later tests.
  ~HandoverDesktop() { session::set_now_unix_seconds_for_tests(std::nullopt); }
  HandoverDesktop(const HandoverDesktop&) = delete;
  HandoverDesktop& operator=(const HandoverDesktop&) = delete;

  [[nodiscard]] bool ready() const { return ready_; }

  // The fixture session with every install id the daemon's.
  [[nodiscard]] cloud::SessionFile session_file() const {
    // Starts from the shared fixture session. The install id is then replaced in the token's
    // claims and in the fence, the pair and the grant, so that they all agree.
    cloud::SessionFile file = native_session(device);
    const std::string token = access_token(json::JsonObjectBuilder()
                                               .put("protocol", "vorn-native-auth/v1")
                                               .put("aud", "vorn-shell")
                                               .put("install_id", install_id_)
                                               .put("grant_id", kSessionShellGrantId)
                                               .put("sub", kSessionAccountId)
                                               .put("dev", device.device_id)
                                               .put("ws", kSessionWorkspaceId)
                                               .put("exp", kSessionExp)
                                               .finish());
    cloud::NativeShellSession& native = *file.native;
    native.fence.install_id = SecretText(install_id_);
    native.pair.install_id = SecretText(install_id_);
    native.grant.install_id = SecretText(install_id_);
    // The same token goes into the grant and into the file's own access field, so the two copies
    // match.
    native.grant.access = SecretText(token);
    file.access = SecretText(token);
    // An operation id with no grant: the hand-over has been started but not yet answered.
    file.handover = cloud::Handover{SecretText(kHandoverOpId), std::nullopt};
    return file;
  }

  vorn::test::AccountServer server;
  std::shared_ptr<session::SessionManager> manager;
  SessionDevice device;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<vorn::test::SigninTestEnvironment> env = std::make_shared<vorn::test::SigninTestEnvironment>(clock);
  std::shared_ptr<signin::Signin> signin = std::make_shared<signin::Signin>(env);

 private:
  static constexpr std::string_view kEpoch = "9f8e7d6c-5b4a-4392-8180-7f6e5d4c3b2a";

  void grant_for_any_op_id() {
    // Derived from the session's shell grant, so the account, device and install details stay the
    // same and only the grant id, audience and access value change.
    cloud::NativeGrant grant = session_file().native->grant;
    grant.grant_id = SecretText(kSessionDaemonGrantId);
    grant.audience = cloud::NativeAudience::Daemon;
    grant.access = SecretText(kDaemonAccess);
    SecretBytes text;
    grant.serialize(text);
    const std::string grant_json(text.view());
    vorn::test::ScriptedReply reply;
    // The reply is built from each request, which is how one script serves any operation id. The
    // key pattern is 9 characters long and a UUID 36, so in a body that begins {"op_id":" the key
    // is found at 1 and the id is taken from 10 to 45. The pattern must match exactly, without a
    // space after the colon; if it is absent, the reply carries an empty id.
    reply.body_of_request = [grant_json](const std::string& body) {
      const std::size_t at = body.find(R"("op_id":")");
      const std::string op_id = at == std::string::npos ? "" : body.substr(at + 9, 36);
      return R"({"op_id":")" + op_id + R"(","grant":)" + grant_json + "}";
    };
    server.script("POST", "/v1/auth/native/daemon-grant", std::move(reply));
  }

  std::string install_id_;
  // Reads the server's certificate file, so it has to be declared after server, because members
  // are initialised in order of declaration.
  ScopedEnv ca_{"VORN_TEST_ACCOUNT_CA", server.ca_file().c_str()};
  // Proxy variables are covered in both spellings, since either can steer an HTTP client away from
  // the local test server.
  ScopedEnv proxies_[8] = {{"https_proxy", nullptr}, {"HTTPS_PROXY", nullptr}, {"all_proxy", nullptr},
                           {"ALL_PROXY", nullptr},   {"no_proxy", nullptr},    {"NO_PROXY", nullptr},
                           {"http_proxy", nullptr},  {"HTTP_PROXY", nullptr}};
  boost::asio::thread_pool blocking_{2};
  // Set only as the last act of the constructor, so true means that each step before it succeeded.
  bool ready_ = false;
};

}  // namespace vorn::desktop::test
