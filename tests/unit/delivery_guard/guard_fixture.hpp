#pragma once

// The daemon test program run by the Supervisor as its tracked child, its GET
// "/v1/licence" answered by the route of the case a test selects (each route
// applies only while its case's file exists), beside a session manager over a home
// of its own with the account-service stand-in (refresh_home.hpp), both among the
// application's shared objects.

#include <sys/stat.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/api_client.hpp"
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
    std::string members = R"(,"routes":[)";
    for (std::size_t i = 0; i < replies.size(); ++i) {
      members += R"({"method":"GET","path":"/v1/licence","status":)" + std::to_string(replies[i].status) +
                 R"(,"body":)" + vorn::json::quote_text(replies[i].body) + R"(,"if_exists":)" +
                 vorn::json::quote_text(case_file(i).string()) + "},";
    }
    members += routes.empty() ? std::string() : routes + ",";
    members.pop_back();
    scenario(members + "]");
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

  // The status snapshot's "daemon" and "handover_blocker" members as JSON text.
  [[nodiscard]] std::string status_member(std::string_view name) {
    auto& manager = home.manager();
    const auto state = manager.lock_state();
    const auto status = vorn::json::parse_json_value(serialize_session_status(manager.status_snapshot(*state)));
    const vorn::json::JsonValue* member = status ? status->find(name) : nullptr;
    return member ? vorn::json::to_compact_text(*member) : "?";
  }

  std::shared_ptr<vorn::desktop::api::ApiClient> client = std::make_shared<vorn::desktop::api::ApiClient>();
  vorn::desktop::session::test::RefreshHome home;

 private:
  [[nodiscard]] std::filesystem::path case_file(std::size_t index) const {
    return temp.path() / ("licence-" + std::to_string(index));
  }
  std::optional<std::size_t> selected_;
};
