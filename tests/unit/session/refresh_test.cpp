// The native refresh of a session against the account-service stand-in, which
// verifies every device proof with the fixture identity's keys: the write-ahead
// rotation and its age, the refusals before a request, the service's answers, the
// installed grant and the checks after a reply that was held while the session
// changed; the first refresh of a manager started from the store's files. Each case
// has a home of its own, the session clock fixed through its seam, and a manager
// that has loaded nothing yet unless it restarts one.

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account_server.hpp"
#include "cloud/cloud_client.hpp"
#include "device/device_keys.hpp"
#include "device/identity_check.hpp"
#include "device/secret_store.hpp"
#include "device/utc_time.hpp"
#include "identity_manager.hpp"
#include "json/value.hpp"
#include "scoped_env.hpp"
#include "session/install_file.hpp"
#include "session/refresh.hpp"
#include "session/session_manager.hpp"
#include "session/wall_clock.hpp"
#include "session_files.hpp"
#include "session_fixture.hpp"
#include "store_ops.hpp"
#include "temp_folder.hpp"

namespace vorn::desktop::session {
namespace {

namespace fixture = desktop::test;
namespace asio = boost::asio;
using native_transport::NativeErrorCode;
using vorn::test::ScriptedReply;
using RefreshResult = Result<void, NativeErrorCode>;

// An hour before the fixture token's expiry.
constexpr std::uint64_t kNow = fixture::kSessionExp - 3600;
constexpr std::string_view kEpoch = "9f8e7d6c-5b4a-4392-8180-7f6e5d4c3b2a";
constexpr std::string_view kOtherEpoch = "5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9";
constexpr std::string_view kRotationId = "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f";
constexpr std::string_view kOtherWorkspace = "2d3e4f5a-6b7c-4d8e-9f0a-1b2c3d4e5f6a";
constexpr std::string_view kOtherGrantId = "8e9f0a1b-2c3d-4e4f-9a5b-6c7d8e9f0a1b";
constexpr std::string_view kNewRefresh = "bmV3LXJlZnJlc2gtdG9rZW4tb2YtMzItYnl0ZXMhISE";
constexpr std::string_view kPath = "/v1/auth/native/refresh";

// The rotation id a recorded request body names.
std::string rotation_id_of(const std::string& body) {
  constexpr std::string_view kKey = R"("rotation_id":")";
  const std::size_t at = body.find(kKey);
  return at == std::string::npos ? "" : body.substr(at + kKey.size(), 36);
}

// "YYYY-MM-DDTHH:MM:SS.000Z"
std::string wire_time(std::int64_t unix_s) {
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
  // A new manager over the same store, as start-up builds it, its service at `origin`.
  void restart(const std::string& origin) {
    manager_ = SessionManager::create(store(), ops, origin, blocking_.get_executor());
    *manager_->lock_hardware() = fixture::fixture_hardware();
  }
  [[nodiscard]] std::filesystem::path store() const { return root_.path() / "data/device"; }
  [[nodiscard]] cloud::SessionFile session() const { return fixture::native_session(device_); }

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
    return test::stored_session(store());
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
  void script(ScriptedReply reply) { server.script("POST", std::string(kPath), std::move(reply)); }

  RefreshResult refresh(bool allow_publication = false) {
    auto state = prepare_refresh(*manager_, allow_publication);
    if (!state) return fail(NativeErrorCode::NotFound);
    asio::io_context io;
    auto done = asio::co_spawn(io, refresh_session(*state), asio::use_future);
    io.run();
    return done.get();
  }
  // The refresh on a thread of its own, for replies the test holds.
  std::future<RefreshResult> start_refresh() {
    return std::async(std::launch::async, [this] { return refresh(); });
  }

  vorn::test::AccountServer server;
  std::shared_ptr<test::CountingOps> ops = std::make_shared<test::CountingOps>();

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

std::string code_of(const RefreshResult& result) {
  return result ? "ok" : std::string(native_transport::wire_text(result.error()));
}

TEST(SessionRefresh, a_stored_rotation_is_resent_unchanged_until_it_is_a_day_old) {
  struct Case {
    std::string what;
    std::uint64_t age;
    bool damaged_body;
    std::string code;
    std::size_t requests;
  };
  const Case cases[] = {
      {"86399 s old", 86399, false, "ok", 1},
      {"86400 s old", 86400, false, "auth.native.unauthorized", 0},
      {"a body that is not its request's", 0, true, "auth.native.invalid_proof", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RefreshHome home;
    ASSERT_TRUE(home.server.ready());
    cloud::SessionFile session = home.session();
    cloud::NativeRotation rotation = home.rotation(c.age);
    if (c.damaged_body) {
      std::string body(rotation.body.view());
      body.replace(body.find(kRotationId), kRotationId.size(), kOtherGrantId);
      rotation.body = SecretText(body);
    }
    const std::string stored_body(rotation.body.view());
    session.native->rotation = std::move(rotation);
    home.install(session);
    home.script(home.granting({}));

    EXPECT_EQ(code_of(home.refresh()), c.code);
    const auto requests = home.server.requests();
    ASSERT_EQ(requests.size(), c.requests);
    if (c.requests == 0) continue;
    EXPECT_EQ(requests[0].proof_fault, "");
    EXPECT_EQ(requests[0].body, stored_body);
    EXPECT_EQ(rotation_id_of(requests[0].body), kRotationId);
  }
}

TEST(SessionRefresh, a_publication_or_a_revocation_in_progress_is_busy) {
  struct Case {
    std::string what;
    bool publication;
    bool revocation;
    bool allow_publication;
    std::string code;
  };
  const Case cases[] = {
      {"publication pending", true, false, false, "auth.native.busy"},
      {"publication pending, allowed", true, false, true, "ok"},
      {"revocation stored", false, true, false, "auth.native.busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RefreshHome home;
    cloud::SessionFile session = home.session();
    session.native->publication_pending = c.publication;
    if (c.revocation) {
      const cloud::NativeGrant& grant = session.native->grant;
      session.principal_pending = true;
      session.native->revocation = cloud::NativeRevocation::begin(
          {grant.grant_id, grant.audience, grant.install_id, grant.device_id, grant.refresh, SecretText(kRotationId)});
    }
    home.install(session);
    home.script(home.granting({}));

    EXPECT_EQ(code_of(home.refresh(c.allow_publication)), c.code);
    EXPECT_EQ(home.server.requests().size(), c.code == "ok" ? 1U : 0U);
    const auto stored = home.stored();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->refresh.view(), c.code == "ok" ? kNewRefresh : fixture::kSessionRefresh);
  }
}

TEST(SessionRefresh, the_services_refusals_keep_the_rotation) {
  {
    SCOPED_TRACE("401 unauthorized");
    RefreshHome home;
    home.install(home.session());
    home.script({ScriptedReply::Kind::Answer, 401, {},
                 R"({"error":"auth.native.unauthorized","message":"the grant is gone"})"});
    EXPECT_EQ(code_of(home.refresh()), "auth.native.unauthorized");
    {
      const auto state = home.manager().lock_state();
      EXPECT_TRUE(state->signout_owed);
      EXPECT_TRUE(state->signout_requested);
    }
    const auto stored = home.stored();
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->principal_pending);
    ASSERT_TRUE(stored->native->rotation);
    EXPECT_EQ(stored->native->rotation->body.view(), home.server.requests().at(0).body);
  }
  {
    SCOPED_TRACE("429 rate limited");
    RefreshHome home;
    home.install(home.session());
    home.script({ScriptedReply::Kind::Hold, 429, {}, R"({"error":"auth.native.rate_limited","message":"later"})"});
    auto refreshed = home.start_refresh();
    ASSERT_TRUE(home.server.wait_for_requests(1));
    const std::string sent = home.bytes();
    home.server.release();
    EXPECT_EQ(code_of(refreshed.get()), "auth.native.rate_limited");
    EXPECT_EQ(home.bytes(), sent);
    EXPECT_FALSE(home.manager().lock_state()->signout_owed);
  }
  {
    SCOPED_TRACE("connection closed after the request");
    RefreshHome home;
    home.install(home.session());
    home.script({ScriptedReply::Kind::CloseAfterRequest, 0, {}, ""});
    EXPECT_EQ(code_of(home.refresh()), "auth.native.unavailable");
    const auto stored = home.stored();
    ASSERT_TRUE(stored);
    ASSERT_TRUE(stored->native->rotation);
    home.script(home.granting({}));
    EXPECT_EQ(code_of(home.refresh()), "ok");
    const auto requests = home.server.requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].body, stored->native->rotation->body.view());
    EXPECT_EQ(requests[1].body, requests[0].body);
  }
}

TEST(SessionRefresh, a_refreshed_grant_is_stored_and_a_new_workspace_restarts_the_handover) {
  struct Case {
    std::string what;
    NewGrant grant;
    bool rebind;
  };
  const Case cases[] = {
      {"the same workspace", {}, false},
      {"another workspace", {.workspace_id = std::string(kOtherWorkspace), .workspace_name = "Team Red"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RefreshHome home;
    home.install(home.session());
    {
      auto state = home.manager().lock_state();
      state->handover = DaemonHandoverState{HandoverSession::handed_over, true, "DAEMONDEVICE", true, true, 3};
      state->adoption_mark = 3;
      state->change_counter = 5;
    }
    home.script(home.granting(c.grant));
    ASSERT_EQ(home.manager().identity().current().identity(), nullptr) << "nothing loaded the identity yet";

    EXPECT_EQ(code_of(home.refresh()), "ok");
    const auto stored = home.stored();
    ASSERT_TRUE(stored);
    const cloud::NativeGrant expected = home.grant(c.grant);
    EXPECT_EQ(stored->native->grant, expected);
    EXPECT_EQ(stored->refresh.view(), kNewRefresh);
    EXPECT_EQ(stored->access->view(), expected.access.view());
    EXPECT_EQ(stored->access_exp, c.grant.exp);
    EXPECT_FALSE(stored->native->rotation);
    ASSERT_TRUE(stored->workspace);
    EXPECT_EQ(stored->workspace->id, c.grant.workspace_id);
    EXPECT_EQ(stored->workspace->name, c.grant.workspace_name);
    EXPECT_EQ(stored->workspace_rebind_pending, c.rebind);

    const auto state = home.manager().lock_state();
    EXPECT_EQ(state->session, stored);
    EXPECT_EQ(state->change_counter, c.rebind ? 6U : 5U);
    EXPECT_EQ(state->adoption_mark, c.rebind ? std::nullopt : std::optional<std::uint64_t>(3));
    if (c.rebind) {
      EXPECT_EQ(state->handover, test::reset_to(HandoverSession::handed_over));
    } else {
      EXPECT_EQ(state->handover->generation, 3U);
    }
  }
}

TEST(SessionRefresh, an_expired_token_for_a_resumed_rotation_is_refreshed_once_more) {
  RefreshHome home;
  cloud::SessionFile session = home.session();
  session.native->rotation = home.rotation(60);
  home.install(session);
  const std::int64_t expired = static_cast<std::int64_t>(kNow) - 60;
  home.script(home.granting({.exp = expired}));

  EXPECT_EQ(code_of(home.refresh()), "ok");
  const auto requests = home.server.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(rotation_id_of(requests[0].body), kRotationId);
  EXPECT_NE(rotation_id_of(requests[1].body), kRotationId);
  EXPECT_EQ(rotation_id_of(requests[1].body).size(), 36U);
  const auto stored = home.stored();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->access_exp, expired);
  EXPECT_FALSE(stored->native->rotation);
}

TEST(SessionRefresh, a_reply_after_the_session_changed_stores_nothing) {
  struct Case {
    std::string what;
    std::function<void(RefreshHome&)> meanwhile;
    NewGrant grant;
    std::string code;
  };
  const Case cases[] = {
      {"a local sign-out recorded", [](RefreshHome& h) { h.manager().mark_signed_out(); }, {},
       "auth.native.unauthorized"},
      {"the epoch renewed", [](RefreshHome& h) { h.write_install(kOtherEpoch); }, {}, "auth.native.unauthorized"},
      {"a token of another grant", [](RefreshHome&) {}, {.token_grant_id = std::string(kOtherGrantId)},
       "auth.native.invalid_proof"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RefreshHome home;
    home.install(home.session());
    home.script(home.granting(c.grant, ScriptedReply::Kind::Hold));
    auto refreshed = home.start_refresh();
    ASSERT_TRUE(home.server.wait_for_requests(1));
    c.meanwhile(home);
    const std::string before = home.bytes();
    home.server.release();
    EXPECT_EQ(code_of(refreshed.get()), c.code);
    EXPECT_EQ(home.bytes(), before);
    EXPECT_EQ(home.manager().lock_state()->session->refresh.view(), fixture::kSessionRefresh);
  }
}

TEST(SessionRefresh, a_manager_started_on_an_origin_with_trailing_slashes_sends_to_the_path_alone) {
  RefreshHome home;
  ASSERT_TRUE(home.server.ready());
  home.install(home.session());
  home.restart(home.server.origin() + "//");
  ASSERT_TRUE(home.manager().has_session());
  EXPECT_EQ(home.manager().parts().base_url, home.server.origin());
  home.script(home.granting({}));
  EXPECT_EQ(code_of(home.refresh()), "ok");
  const auto requests = home.server.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].target, kPath);
  EXPECT_EQ(requests[0].proof_fault, "");
}

TEST(SessionRefresh, a_new_manager_resends_the_rotation_an_interrupted_refresh_left) {
  RefreshHome home;
  ASSERT_TRUE(home.server.ready());
  home.install(home.session());
  home.script({ScriptedReply::Kind::CloseAfterRequest, 0, {}, ""});
  EXPECT_EQ(code_of(home.refresh()), "auth.native.unavailable");
  ASSERT_EQ(home.server.requests().size(), 1U);
  const std::string sent = home.server.requests()[0].body;

  home.restart(home.server.origin());
  home.script(home.granting({}));
  EXPECT_EQ(code_of(home.refresh()), "ok");
  const auto requests = home.server.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[1].body, sent) << "byte for byte";
  EXPECT_EQ(requests[1].proof_fault, "");
  const auto stored = home.stored();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->refresh.view(), kNewRefresh);
}

}  // namespace
}  // namespace vorn::desktop::session
