#pragma once

// The session task's world: the daemon test program as the Supervisor's tracked
// child with scripted routes (GET "/v1/licence" per selected case, the session
// delivery, the sync unlock), the account-service stand-in minting daemon sessions,
// and a framework core without windows holding the daemon API client, the
// Supervisor and the session manager.

#include <boost/algorithm/string/predicate.hpp>

#include <optional>
#include <string>
#include <vector>

#include "delivery_guard/delivery.hpp"
#include "framework/app.hpp"
#include "framework/core.hpp"
#include "guard_fixture.hpp"
#include "json/value.hpp"
#include "lib/session_task.hpp"
#include "session/signout_debts.hpp"
#include "session/sync_vault.hpp"

// Keeps the runtime until the fixture's session manager is gone: a wait the ticker
// parked in the manager belongs to the runtime's tasks.
struct RuntimeKeeper {
  std::unique_ptr<vorn::fw::Runtime> kept;
};

class TaskFixture : public RuntimeKeeper, public GuardFixture {
 protected:
  static constexpr std::string_view kSessionPath = "/v1/licence/session";
  static constexpr std::string_view kUnlockPath = "/v1/sync/keys/unlock";
  static constexpr std::string_view kLicencePath = "/v1/licence";
  static constexpr std::string_view kMintedRefresh = "minted-daemon-refresh-token";

  TaskFixture() {
    core_->runtime = std::make_unique<vorn::fw::Runtime>(1, 1);
    app.manage(client);
    app.manage(supervisor);
    app.manage<vorn::desktop::session::SessionManager>(home.shared());
    (void)identity();
  }
  ~TaskFixture() override {
    core_->runtime->shutdown();
    kept = std::move(core_->runtime);
  }

  // An access token of the fixture account in the fixture workspace.
  [[nodiscard]] static std::string token() {
    namespace fixture = vorn::desktop::test;
    return fixture::access_token(vorn::json::JsonObjectBuilder()
                                     .put("sub", fixture::kSessionAccountId)
                                     .put("ws", fixture::kSessionWorkspaceId)
                                     .put("exp", fixture::kSessionExp)
                                     .finish());
  }
  // The password session with no grant waiting.
  [[nodiscard]] static vorn::desktop::cloud::SessionFile minting() {
    vorn::desktop::cloud::SessionFile file = password_session();
    file.daemon_refresh.reset();
    file.access = vorn::SecretText(token());
    return file;
  }
  // What the daemon reports: this device and workspace unless `device_id` is given.
  [[nodiscard]] std::string licence(std::string_view state = "active",
                                    std::optional<std::uint64_t> logout_seq = std::nullopt,
                                    std::optional<std::string> device_id = std::nullopt) const {
    namespace fixture = vorn::desktop::test;
    return R"({"state":")" + std::string(state) + R"(","online":true,"device_id":")" +
           device_id.value_or(home.device().device_id) + R"(","sign_pub":")" + home.device().sign_pub +
           R"(","workspace":{"id":")" + std::string(fixture::kSessionWorkspaceId) + R"("},"account_id":")" +
           std::string(fixture::kSessionAccountId) + "\"" +
           (logout_seq ? R"(,"logout_seq":)" + std::to_string(*logout_seq) : std::string()) + "}";
  }
  [[nodiscard]] static std::string route(std::string_view method, std::string_view path, unsigned status,
                                         std::string_view body,
                                         const std::optional<std::filesystem::path>& hold = std::nullopt) {
    std::string text = R"({"method":")" + std::string(method) + R"(","path":")" + std::string(path) +
                       R"(","status":)" + std::to_string(status) + R"(,"body":)" + vorn::json::quote_text(body);
    if (hold) text += R"(,"hold_until":)" + vorn::json::quote_text(hold->string());
    return text + "}";
  }
  // Starts the daemon reporting `licence_body`, with `routes` besides.
  void start_daemon(const std::string& licence_body, const std::string& routes = "") {
    start_with({{200, licence_body}}, routes);
    answer_with(0);
  }
  void script_mint() {
    home.server.script("POST", std::string(vorn::desktop::delivery_guard::kSessionsPath),
                       {vorn::test::ScriptedReply::Kind::Answer, 200, {},
                        R"({"access":")" + token() + R"(","refresh":")" + std::string(kMintedRefresh) + "\"}"});
  }

  void round() { run(vorn::desktop::run_session_refresh_task(app)); }

  // How many handles hold the framework core.
  [[nodiscard]] long core_holders() const { return core_.use_count(); }

  // What each side recorded.
  [[nodiscard]] std::vector<vorn::test::RecordedRequest> account_requests(std::string_view path) const {
    std::vector<vorn::test::RecordedRequest> found;
    for (auto& request : home.server.requests()) {
      if (request.target == path) found.push_back(request);
    }
    return found;
  }
  [[nodiscard]] std::vector<vorn::test::RecordedRequest> mints() const {
    return account_requests(vorn::desktop::delivery_guard::kSessionsPath);
  }
  [[nodiscard]] static std::string authorization_of(const vorn::test::RecordedRequest& request) {
    for (const auto& [name, value] : request.headers) {
      if (boost::algorithm::iequals(name, "authorization")) return value;
    }
    return "<none>";
  }
  [[nodiscard]] std::vector<RecordedCall> calls(std::string_view path) const {
    return recorded_calls(record_file, path);
  }
  // Every daemon request but the start's, as "METHOD path".
  [[nodiscard]] std::vector<std::string> daemon_requests() const {
    std::vector<std::string> found;
    for (const std::string_view path : {kLicencePath, kSessionPath, kUnlockPath,
                                        std::string_view("/v1/licence/sign-out"), std::string_view("/v1/sync/keys/lock")}) {
      for (const RecordedCall& call : calls(path)) found.push_back(call.method + " " + std::string(path));
    }
    return found;
  }

  [[nodiscard]] std::string handover_value() {
    const auto daemon = vorn::json::parse_json_value(status_member("daemon"));
    const auto* value = daemon ? daemon->find("session") : nullptr;
    return value && value->as_text() ? *value->as_text() : "?";
  }
  // The "daemon" object's generation and sync_ready, as "generation/sync_ready".
  [[nodiscard]] std::string daemon_generation() {
    const auto daemon = vorn::json::parse_json_value(status_member("daemon"));
    const auto* generation = daemon ? daemon->find("generation") : nullptr;
    const auto* ready = daemon ? daemon->find("sync_ready") : nullptr;
    return (generation ? vorn::json::to_compact_text(*generation) : "?") + "/" +
           (ready ? vorn::json::to_compact_text(*ready) : "?");
  }
  [[nodiscard]] std::optional<std::string> stored_grant() const {
    const auto stored = home.stored();
    if (!stored || !stored->daemon_refresh) return std::nullopt;
    return std::string(stored->daemon_refresh->view());
  }
  void write_baseline(std::optional<std::uint64_t> baseline) {
    vorn::desktop::session::write_daemon_logout_baseline(home.manager().parts().secret_store, baseline);
  }
  // The vault refuses automatic loading, so a round finds it not loaded.
  void lock_vault() { vorn::desktop::session::sync_vault_lock_by_user(*home.manager().sync_vault()); }

  [[nodiscard]] std::size_t count(std::string_view wanted) const {
    std::size_t n = 0;
    for (const std::string& line : log.lines()) n += line == wanted ? 1 : 0;
    return n;
  }

 private:
  std::shared_ptr<vorn::fw::detail::Core> core_ = std::make_shared<vorn::fw::detail::Core>();

 protected:
  vorn::fw::AppHandle app{core_};
};
