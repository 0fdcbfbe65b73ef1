#pragma once

// A home for the session refresh tests: a manager over a device store of its own,
// whose device identity an earlier manager made (the manager under test has loaded
// nothing), the account-service stand-in with that device registered and trusted
// through VORN_TEST_ACCOUNT_CA, auth-install.bin with the fixture session's fence,
// and the session clock fixed through its seam for the home's life.

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "account_server.hpp"
#include "cloud/cloud_client.hpp"
#include "device/device_keys.hpp"
#include "device_identity/identity_check.hpp"
#include "device/secret_store.hpp"
#include "device/utc_time.hpp"
#include "identity_manager.hpp"
#include "json/value.hpp"
#include "run_task.hpp"
#include "scoped_env.hpp"
#include "session/install_file.hpp"
#include "session/refresh.hpp"
#include "session/session_manager.hpp"
#include "session/wall_clock.hpp"
#include "session_files.hpp"
#include "session_fixture.hpp"
#include "store_ops.hpp"
#include "temp_folder.hpp"

namespace vorn::desktop::session::test {

namespace fixture = desktop::test;
namespace asio = boost::asio;
using native_transport::NativeErrorCode;
using vorn::test::ScriptedReply;
using RefreshResult = Result<void, NativeErrorCode>;

// An hour before the fixture token's expiry.
inline constexpr std::uint64_t kNow = fixture::kSessionExp - 3600;
inline constexpr std::string_view kEpoch = "9f8e7d6c-5b4a-4392-8180-7f6e5d4c3b2a";
inline constexpr std::string_view kRotationId = "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f";
inline constexpr std::string_view kNewRefresh = "bmV3LXJlZnJlc2gtdG9rZW4tb2YtMzItYnl0ZXMhISE";
inline constexpr std::string_view kNativeRefreshPath = "/v1/auth/native/refresh";

using vorn::test::run_task;

// The rotation id a recorded request body names.
inline std::string rotation_id_of(const std::string& body) {
  constexpr std::string_view kKey = R"("rotation_id":")";
  const std::size_t at = body.find(kKey);
  return at == std::string::npos ? "" : body.substr(at + kKey.size(), 36);
}

// "YYYY-MM-DDTHH:MM:SS.000Z"
inline std::string wire_time(std::int64_t unix_s) {
  std::string text = device::utc_seconds_text(static_cast<std::uint64_t>(unix_s));
  return text.insert(text.size() - 1, ".000");
}

// What the new grant differs in from the session's.
struct NewGrant {
  std::string workspace_id = std::string(fixture::kSessionWorkspaceId);
  std::string workspace_name = "Team Blue";
  std::int64_t exp = static_cast<std::int64_t>(kNow) + 7200;
  std::string token_grant_id = std::string(fixture::kSessionShellGrantId);
};

class RefreshHome {
 public:
  explicit RefreshHome(std::uint64_t now = kNow) {
    set_now_unix_seconds_for_tests(now);
    std::filesystem::create_directories(store());
    std::filesystem::permissions(store().parent_path(), std::filesystem::perms::owner_all);
    std::filesystem::permissions(store(), std::filesystem::perms::owner_all);
    {
      // An earlier run made the identity; the manager under test has loaded nothing.
      auto earlier = make_manager();
      auto identity = device::ensure_device_identity(*earlier);
      EXPECT_TRUE(identity.has_value());
      if (identity) {
        device_ = {identity->get().device_id, device::base64_padded(identity->get().keys.sign_public())};
      }
    }
    manager_ = make_manager();
    server.register_device({device_.device_id, std::string(fixture::kSessionInstallId), device_.sign_pub});
    write_install(kEpoch);
  }
  ~RefreshHome() { set_now_unix_seconds_for_tests(std::nullopt); }
  RefreshHome(const RefreshHome&) = delete;
  RefreshHome& operator=(const RefreshHome&) = delete;

  [[nodiscard]] SessionManager& manager() { return *manager_; }
  // The same manager, for the application's shared objects.
  [[nodiscard]] const std::shared_ptr<SessionManager>& shared() const { return manager_; }
  // A new manager over the same store, as start-up builds it, its service at `origin`.
  void restart(const std::string& origin) {
    manager_ = SessionManager::create(store(), ops, origin, blocking_.get_executor());
    *manager_->lock_hardware() = fixture::fixture_hardware();
  }
  [[nodiscard]] std::filesystem::path store() const { return root_.path() / "data/device"; }
  [[nodiscard]] cloud::SessionFile session() const { return fixture::native_session(device_); }
  [[nodiscard]] const fixture::SessionDevice& device() const { return device_; }

  // The session in memory and in session.bin.
  void install(const cloud::SessionFile& file) {
    ASSERT_TRUE(manager_->persist_session(store(), file));
    manager_->lock_state()->session = file;
  }
  void write_install(std::string_view epoch) {
    const SecretBytes text =
        serialize_install_file({1, SecretText(fixture::kSessionInstallId), SecretText(epoch)});
    ASSERT_TRUE(device::write_secret_store_file(manager_->parts().secret_store, kInstallFileName, text.bytes()));
  }
  [[nodiscard]] std::string bytes() const { return read_text(store() / "session.bin"); }
  [[nodiscard]] std::optional<cloud::SessionFile> stored() const {
    return stored_session(store());
  }

  // A rotation of the session's grant begun `age` seconds before now.
  [[nodiscard]] cloud::NativeRotation rotation(std::uint64_t age) const {
    const cloud::SessionFile file = session();
    const cloud::NativeGrant& grant = file.native->grant;
    cloud::NativeRefreshRequest request{grant.grant_id,  grant.audience, grant.install_id,
                                        grant.device_id, grant.refresh,  SecretText(kRotationId)};
    return cloud::NativeRotation::begin(std::move(request), now_unix_seconds() - age);
  }

  // The refreshed grant the service hands out.
  [[nodiscard]] cloud::NativeGrant grant(const NewGrant& g) const {
    cloud::NativeGrant grant = session().native->grant;
    const json::JsonValue claims = json::JsonObjectBuilder()
                                       .put("protocol", "vorn-native-auth/v1")
                                       .put("aud", "vorn-shell")
                                       .put("install_id", fixture::kSessionInstallId)
                                       .put("grant_id", g.token_grant_id)
                                       .put("sub", fixture::kSessionAccountId)
                                       .put("dev", device_.device_id)
                                       .put("ws", g.workspace_id)
                                       .put("exp", g.exp)
                                       .finish();
    grant.access = SecretText(fixture::access_token(claims));
    grant.refresh = SecretText(kNewRefresh);
    grant.workspace = {SecretText(g.workspace_id), SecretText(g.workspace_name)};
    grant.access_expires_at = SecretText(wire_time(g.exp));
    return grant;
  }
  // A 200 reply naming its request's rotation, with that grant.
  [[nodiscard]] ScriptedReply granting(const NewGrant& g, ScriptedReply::Kind kind = ScriptedReply::Kind::Answer) {
    SecretBytes text;
    grant(g).serialize(text);
    const std::string grant_json(text.view());
    ScriptedReply reply{kind, 200, {}, ""};
    reply.body_of_request = [grant_json](const std::string& body) {
      return R"({"rotation_id":")" + rotation_id_of(body) + R"(","grant":)" + grant_json + "}";
    };
    return reply;
  }
  void script(ScriptedReply reply) { server.script("POST", std::string(kNativeRefreshPath), std::move(reply)); }

  RefreshResult refresh(bool allow_publication = false) {
    auto state = prepare_refresh(*manager_, allow_publication);
    if (!state) return fail(NativeErrorCode::NotFound);
    return run_task(refresh_session(*state));
  }
  // The refresh on a thread of its own, for replies the test holds.
  std::future<RefreshResult> start_refresh() {
    return std::async(std::launch::async, [this] { return refresh(); });
  }

  vorn::test::AccountServer server;
  std::shared_ptr<CountingOps> ops = std::make_shared<CountingOps>();

 private:
  std::unique_ptr<SessionManager> make_manager() {
    SessionManager::Parts parts;
    parts.home = store();
    parts.secret_store = device::make_secret_store(store());
    parts.secret_store.ops = ops;
    parts.cloud_client = std::make_shared<cloud::CloudClient>(server.origin(), blocking_.get_executor());
    parts.base_url = server.origin();
    parts.app_version = "0.3.21";
    auto manager = std::make_unique<SessionManager>(std::move(parts));
    *manager->lock_hardware() = fixture::fixture_hardware();
    return manager;
  }

  TempFolder root_;
  ScopedEnv state_home_{"XDG_STATE_HOME", (root_.path() / "state").c_str()};
  ScopedEnv ca_{"VORN_TEST_ACCOUNT_CA", server.ca_file().c_str()};
  ScopedEnv proxies_[8] = {{"https_proxy", nullptr}, {"HTTPS_PROXY", nullptr}, {"all_proxy", nullptr},
                           {"ALL_PROXY", nullptr},   {"no_proxy", nullptr},    {"NO_PROXY", nullptr},
                           {"http_proxy", nullptr},  {"HTTP_PROXY", nullptr}};
  asio::thread_pool blocking_{2};
  fixture::SessionDevice device_;
  std::shared_ptr<SessionManager> manager_;
};

}  // namespace vorn::desktop::session::test
