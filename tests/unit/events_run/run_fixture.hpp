#pragma once

// Framed connection runs against the daemon test program run as the Supervisor's
// own child (plain mode, with a token), a session manager double whose principal
// the test sets, and a publisher that records every payload the stream hands it.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/api_client.hpp"
#include "events/connection.hpp"
#include "events/context.hpp"
#include "events/session_manager.hpp"
#include "events/stream.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "platform/lock_ranks.hpp"
#include "start_fixture.hpp"

namespace run_test {

namespace events = vorn::desktop::events;
namespace daemon = vorn::desktop::daemon;

inline constexpr const char* kG = "9f0c1d2e-3b4a-4c5d-8e6f-708192a3b4c5";
inline constexpr const char* kUser = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr const char* kWorkspace = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
inline constexpr const char* kDevice = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
// 32 bytes as padded standard base64, with "+" in it.
inline const std::string kKey = std::string(42, '+') + "8=";

// The session manager's double: its principal is the test's, behind a lock ranked
// as the session manager's own.
class PrincipalDouble final : public events::SessionManager {
 public:
  std::shared_ptr<events::IdentityBarrier> events_barrier() override { return barrier_; }
  events::EventsPrincipal events_principal() override { return *principal_.lock_or_die(); }
  vorn::Result<void, std::string> install_events_transition(events::TransitionCallback) override { return {}; }
  void set(events::EventsPrincipal principal) { *principal_.lock_or_die() = std::move(principal); }

 private:
  std::shared_ptr<events::IdentityBarrier> barrier_ = events::make_identity_barrier();
  vorn::NamedLock<events::EventsPrincipal> principal_{
      vorn::RankedName{"session state", vorn::desktop::lock_ranks::kSessionState}, events::PrincipalSignedOut{}};
};

inline events::PrincipalKnown known_principal() { return {kUser, kWorkspace, kDevice, kKey}; }

// Frame texts of generation kG, members in byte order.
inline std::string ev(std::uint64_t seq) {
  return R"({"event":{"at":"2024-05-01T10:00:00Z","level":"info","message":"m)" + std::to_string(seq) +
         R"(","type":"daemon.log"},"generation":")" + std::string(kG) + R"(","protocol":"vorn-events/v1","seq":)" +
         std::to_string(seq) + R"(,"type":"event"})";
}
inline std::string begin(std::uint64_t oldest, std::uint64_t from, std::uint64_t through) {
  return R"({"from_seq":)" + std::to_string(from) + R"(,"generation":")" + kG + R"(","oldest_seq":)" +
         std::to_string(oldest) + R"(,"protocol":"vorn-events/v1","reset":"none","through_seq":)" +
         std::to_string(through) + R"(,"truncated":false,"type":"replay.begin"})";
}
inline std::string end(std::uint64_t through) {
  return R"({"generation":")" + std::string(kG) + R"(","protocol":"vorn-events/v1","through_seq":)" +
         std::to_string(through) + R"(,"type":"replay.end"})";
}

// A JSON string of `text`.
inline std::string quoted(const std::string& text) {
  return vorn::json::to_compact_text(vorn::json::JsonValue(text));
}
// Script steps of the daemon test program's "events" member.
inline std::string text_step(const std::string& text) { return R"({"text":)" + quoted(text) + "}"; }
inline std::string hold_step(const std::filesystem::path& file) {
  return R"({"hold_until":)" + quoted(file.string()) + "}";
}

// The daemon's event-stream context for the session's principal `principal` (JSON).
inline std::string context_body(const std::string& principal, const std::string& generation = kG) {
  return R"({"protocol":"vorn-events-context/v1","generation":")" + generation + R"(","principal":)" + principal +
         "}";
}
inline std::string known_json(const std::string& user = kUser, const std::string& workspace = kWorkspace,
                              const std::string& key = kKey) {
  return R"({"state":"known","user_id":")" + user + R"(","workspace_id":")" + workspace + R"(","device_id":")" +
         kDevice + R"(","signing_public_key":")" + key + R"("})";
}
inline const std::string kSignedOut = R"({"state":"confirmed_signed_out"})";

// The events member with one script per connection.
inline std::string events_member(const std::vector<std::vector<std::string>>& connections,
                                 const std::string& more = "") {
  std::string text = R"(,"events":{"connections":[)";
  for (std::size_t i = 0; i < connections.size(); ++i) {
    text += i == 0 ? "[" : ",[";
    for (std::size_t j = 0; j < connections[i].size(); ++j) text += (j == 0 ? "" : ",") + connections[i][j];
    text += "]";
  }
  return text + "]" + more + "}";
}

inline std::string signed_out_route() {
  return R"(,"routes":[{"method":"GET","path":"/v1/events/context","body":)" + quoted(context_body(kSignedOut)) +
         "}]";
}

class RunFixture : public StartFixture {
 protected:
  RunFixture() {
    objects.manage(client);
    objects.manage<events::SessionManager>(sessions);
    objects.manage(stream);
    stream->lock_state()->mode = events::RelayMode::Framed;
  }

  // Records every payload; a short form of each is what the tests compare.
  void install_publisher() {
    stream->set_publisher([this](std::string payload) -> vorn::Result<void, std::string> {
      {
        const std::scoped_lock lock(mutex_);
        payloads_.push_back(std::move(payload));
      }
      changed_.notify_all();
      return {};
    });
  }

  // A plain daemon with a token and these scenario members, running.
  void start_daemon(const std::string& members) {
    scenario(R"(,"token":"token-1")" + members);
    ASSERT_EQ(start().state, daemon::DaemonState::running);
  }

  [[nodiscard]] daemon::DaemonConnection connection() {
    auto taken = supervisor->connection_snapshot();
    EXPECT_TRUE(taken) << taken.error();
    return taken ? std::move(*taken) : daemon::DaemonConnection{};
  }

  // Starts one run over the supervisor's current connection; `ended` is ready when
  // it returned, its outcome ("ok" or the end text) in `outcome`.
  std::future<void> start_run() {
    outcome_ = std::make_shared<std::string>();
    return spawn(run_into(objects, connection(), delay, outcome_));
  }
  // The outcome of a started run, once it returned (at most a minute).
  std::string finish(std::future<void>& ended) {
    if (ended.wait_for(std::chrono::minutes(1)) != std::future_status::ready) return "run did not end";
    return *outcome_;
  }
  std::string run() {
    auto ended = start_run();
    return finish(ended);
  }

  // The payloads so far, each as "state", "state/code" or "frame TYPE[ SEQ]"; once
  // there are at least `count` (at most a minute).
  std::vector<std::string> payloads(std::size_t count = 0) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::minutes(1), [&] { return payloads_.size() >= count; });
    std::vector<std::string> shown;
    for (const auto& text : payloads_) shown.push_back(short_form(text));
    return shown;
  }
  std::vector<std::string> raw_payloads() {
    const std::scoped_lock lock(mutex_);
    return payloads_;
  }
  void clear_payloads() {
    const std::scoped_lock lock(mutex_);
    payloads_.clear();
  }

  // The record file's lines with this path and method, in order.
  std::vector<vorn::json::JsonValue> requests(const std::string& path, const std::string& method = "GET") const {
    std::vector<vorn::json::JsonValue> found;
    const std::string text = read_text(record_file);
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t stop = text.find('\n', at);
      auto line = vorn::json::parse_json_value(text.substr(at, stop - at));
      at = stop == std::string::npos ? text.size() : stop + 1;
      if (!line) continue;
      const auto* p = line->find("path");
      const auto* m = line->find("method");
      if (p && p->as_text() && *p->as_text() == path && m && m->as_text() && *m->as_text() == method) {
        found.push_back(std::move(*line));
      }
    }
    return found;
  }
  // Until `count` such lines are recorded (at most a minute).
  bool wait_requests(const std::string& path, std::size_t count, const std::string& method = "GET") const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (requests(path, method).size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  std::vector<std::string> socket_targets() const {
    std::vector<std::string> targets;
    for (const auto& line : requests("/v1/events")) targets.push_back(*line.find("target")->as_text());
    return targets;
  }

  // vornd.token replaced as a whole, owner-only.
  void rewrite_token(const std::string& token) const {
    const auto file = data_home / "vornd.token";
    const auto next = data_home / "vornd.token.new";
    const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, token.data(), token.size()), static_cast<ssize_t>(token.size()));
    ::close(fd);
    std::filesystem::rename(next, file);
  }

  // A stale run from here on: what a reset or stop does to the epoch.
  void raise_run_epoch() { ++stream->lock_state()->run_epoch; }

  // The stream as a fresh one: no generation, nothing delivered or retained.
  void forget_stream() {
    auto state = stream->lock_state();
    state->stream_generation.reset();
    state->last_seq = 0;
    state->history.clear();
  }

  std::shared_ptr<vorn::desktop::api::ApiClient> client = std::make_shared<vorn::desktop::api::ApiClient>();
  std::shared_ptr<PrincipalDouble> sessions = std::make_shared<PrincipalDouble>();
  std::shared_ptr<events::EventStream> stream = std::make_shared<events::EventStream>();
  std::chrono::nanoseconds delay{std::chrono::seconds(30)};

 private:
  static std::string short_form(const std::string& text) {
    const auto value = vorn::json::parse_json_value(text);
    if (!value) return "unreadable " + text;
    if (*value->find("kind")->as_text() == "state") {
      const auto* code = value->find("code")->as_text();
      return *value->find("state")->as_text() + (code ? "/" + *code : std::string());
    }
    const auto* frame = value->find("frame");
    const auto* seq = frame->find("seq");
    return "frame " + *frame->find("type")->as_text() + (seq ? " " + std::to_string(*seq->as_unsigned()) : "");
  }

  static boost::asio::awaitable<void> run_into(const vorn::fw::SharedObjects& objects,
                                               daemon::DaemonConnection connection, std::chrono::nanoseconds& delay,
                                               std::shared_ptr<std::string> outcome) {
    auto running = events::EventStream::run_connection(objects, std::move(connection), delay);
    auto result = co_await std::move(running);
    *outcome = result ? std::string("ok") : result.error();
  }

  std::shared_ptr<std::string> outcome_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> payloads_;
};

}  // namespace run_test
