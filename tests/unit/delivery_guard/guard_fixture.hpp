#pragma once

// The daemon test program run by the Supervisor as its tracked child, its GET
// "/v1/licence" answered by the route of the case a test selects (each route
// applies only while its case's file exists), beside a session manager over a home
// of its own with the account-service stand-in (refresh_home.hpp), both among the
// application's shared objects.

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/api_client.hpp"
#include "device_identity/device_record.hpp"
#include "device_identity/identity_check.hpp"
#include "json/text.hpp"
#include "recorded_requests.hpp"
#include "refresh_home.hpp"
#include "run_task.hpp"
#include "start_fixture.hpp"

// One scripted reply of GET "/v1/licence".
struct LicenceReply {
  unsigned status = 200;
  std::string body;
};

// One scripted route of the daemon test program, applied while `if_exists`
// exists and held until `hold` exists when given.
inline std::string route(std::string_view method, std::string_view path, unsigned status, std::string_view body,
                         const std::filesystem::path& if_exists,
                         const std::optional<std::filesystem::path>& hold = {}) {
  std::string text = R"({"method":")" + std::string(method) + R"(","path":")" + std::string(path) +
                     R"(","status":)" + std::to_string(status) + R"(,"body":)" + vorn::json::quote_text(body) +
                     R"(,"if_exists":)" + vorn::json::quote_text(if_exists.string());
  if (hold) text += R"(,"hold_until":)" + vorn::json::quote_text(hold->string());
  return text + "}";
}

class GuardFixture : public StartFixture {
 protected:
  static constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

  GuardFixture() {
    write_text(data_home / "vornd.token", std::string(kToken));
    ::chmod((data_home / "vornd.token").c_str(), 0600);
    objects.manage(client);
    objects.manage<vorn::desktop::session::SessionManager>(home.shared());
  }

  // Starts the daemon with one GET "/v1/licence" route per reply, and `routes`
  // (JSON objects, comma-separated) after them.
  void start_with(const std::vector<LicenceReply>& replies, const std::string& routes = "") {
    std::string listed;
    for (std::size_t i = 0; i < replies.size(); ++i) {
      listed += R"({"method":"GET","path":"/v1/licence","status":)" + std::to_string(replies[i].status) +
                R"(,"body":)" + vorn::json::quote_text(replies[i].body) + R"(,"if_exists":)" +
                vorn::json::quote_text(case_file(i).string()) + "},";
    }
    listed += routes;
    if (listed.ends_with(',')) listed.pop_back();
    scenario(R"(,"routes":[)" + listed + "]");
    ASSERT_EQ(start().state, vorn::desktop::daemon::DaemonState::running);
  }
  // From now on GET "/v1/licence" gets reply `index`.
  void answer_with(std::size_t index) {
    if (selected_) std::filesystem::remove(case_file(*selected_));
    write_text(case_file(index), "");
    selected_ = index;
  }
  void stop_daemon() {
    auto state = supervisor->lock_state();
    ASSERT_TRUE(state->child);
    (void)state->child->process.kill();
    (void)state->child->process.wait();
  }

  [[nodiscard]] vorn::desktop::daemon::DaemonConnection connection() {
    auto taken = supervisor->connection_snapshot();
    EXPECT_TRUE(taken) << (taken ? "" : taken.error());
    return taken ? std::move(*taken) : vorn::desktop::daemon::DaemonConnection{};
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return vorn::test::run_task(std::move(task));
  }

  // A member of the status snapshot as compact JSON, its object keys sorted.
  [[nodiscard]] std::string status_member(std::string_view name) {
    auto& manager = home.manager();
    const auto state = manager.lock_state();
    const auto status = vorn::json::parse_json_value(serialize_session_status(manager.status_snapshot(*state)));
    const vorn::json::JsonValue* member = status ? status->find(name) : nullptr;
    return member ? vorn::json::to_compact_text(*member) : "?";
  }

  // The fixture identity, loaded, and its device record as the hand-over sends it.
  [[nodiscard]] const vorn::desktop::device::DeviceIdentity& identity() {
    const auto loaded = vorn::desktop::device::ensure_device_identity(home.manager());
    if (!loaded) std::abort();
    return loaded->get();
  }
  [[nodiscard]] vorn::desktop::cloud::NativeTargetDevice device_record() {
    auto& manager = home.manager();
    const vorn::desktop::device::DeviceContext context{manager.parts().secret_store, std::nullopt,
                                                       manager.parts().cloud_client, identity(), identity().keys,
                                                       manager.parts().app_version};
    auto record = vorn::desktop::device::build_device_identity(context);
    if (!record) std::abort();
    return std::move(*record);
  }

  // A password session of the fixture account, its principal known.
  [[nodiscard]] static vorn::desktop::cloud::SessionFile password_session() {
    namespace fixture = vorn::desktop::test;
    vorn::desktop::cloud::SessionFile file;
    file.v = 1;
    file.email = std::string(fixture::kSessionEmail);
    file.refresh = vorn::SecretText(fixture::kSessionRefresh);
    file.access = vorn::SecretText("stored-access");
    file.daemon_refresh = vorn::SecretText(kDaemonRefresh);
    file.workspace = vorn::desktop::cloud::WorkspaceRef{std::string(fixture::kSessionWorkspaceId), "Team Blue"};
    file.signed_in_at = "2024-02-29T11:00:00Z";
    file.principal_user_id = std::string(fixture::kSessionAccountId);
    return file;
  }
  static constexpr std::string_view kDaemonRefresh = "daemon-refresh-token";

  // Whether a line from the `from`th on holds `text`.
  [[nodiscard]] bool logged_containing(std::string_view text, std::size_t from = 0) const {
    const auto lines = log.lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::shared_ptr<vorn::desktop::api::ApiClient> client = std::make_shared<vorn::desktop::api::ApiClient>();
  vorn::desktop::session::test::RefreshHome home;

 private:
  [[nodiscard]] std::filesystem::path case_file(std::size_t index) const {
    return temp.path() / ("licence-" + std::to_string(index));
  }
  std::optional<std::size_t> selected_;
};
