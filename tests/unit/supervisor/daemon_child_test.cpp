// The Supervisor with real daemons: the daemon test program in plain mode, spawned
// by the test and recorded as the tracked child, and its scripted health answers
// read by the supervisor's own client.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <thread>

#include "loopback_http.hpp"
#include "supervisor_fixture.hpp"

// POSIX leaves the declaration of this variable to the program that uses it.
extern char** environ;

namespace {

using namespace vorn::desktop::daemon;

// The daemon test program serving a plain scenario on a free port; killed and
// reaped when the object goes, unless handed over.
class PlainDaemon {
 public:
  // A failed spawn or adoption leaves child_ empty without throwing. The test learns of it through
  // ready(), which then returns false.
  explicit PlainDaemon(const std::string& routes = "[]") : port_(free_loopback_port()) {
    const auto file = scenario_.path() / "scenario.json";
    write_text(file, R"({"plain":true,"routes":)" + routes + "}");
    std::vector<std::string> args{VORN_DAEMON_TEST_PROGRAM, "--home", (scenario_.path() / "home").string(),
                                  "--port", std::to_string(port_), "--host", "127.0.0.1", "--quiet"};
    // The scenario and sanitizer settings are placed ahead of the inherited variables, so a lookup
    // that takes the first match finds these values.
    std::vector<std::string> env{"VORND_TEST_SCENARIO=" + file.string(), "ASAN_OPTIONS=detect_leaks=0"};
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    // The pointers lead into the strings of args and env, so both vectors must be complete first.
    // Growing one afterwards could move its strings and leave pointers to freed memory.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return;
    auto child = vorn::platform::ChildProcess::adopt(pid);
    if (child) child_.emplace(std::move(*child));
  }
  ~PlainDaemon() {
    if (child_) {
      (void)child_->kill();
      (void)child_->wait();
    }
  }
  PlainDaemon(const PlainDaemon&) = delete;
  PlainDaemon& operator=(const PlainDaemon&) = delete;

  // Listening once any answer comes, whatever its health route scripts.
  [[nodiscard]] bool ready() {
    // Success is remembered and later calls do not ask again. Without a child the wait is skipped,
    // so a failed spawn is reported at once.
    ready_ = ready_ || (child_ && wait_for_answer(port_, "/v1/listening"));
    return ready_;
  }
  [[nodiscard]] std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Needs a child still held by this object. Read the pid before record_in, which empties the
  // optional.
  [[nodiscard]] std::uint32_t pid() const { return static_cast<std::uint32_t>(child_->pid()); }
  // Records the child as the supervisor's own, as the spawn does.
  void record_in(Supervisor& supervisor) {
    // The lock is held until the function returns, so the new child and the raised generation
    // become visible together.
    auto state = supervisor.lock_state();
    state->child = TrackedChild{std::move(*child_), base_url()};
    ++state->spawn_generation;
    // Moving out of an optional's value leaves the optional engaged. Without the reset, the
    // destructor would still act on a child that now belongs to the supervisor.
    child_.reset();
  }

 private:
  TempFolder scenario_;
  std::uint16_t port_;
  std::optional<vorn::platform::ChildProcess> child_;
  bool ready_ = false;
};

class DaemonChild : public ::testing::Test, public SupervisorFixture {};

TEST_F(DaemonChild, the_tracked_child_is_trusted_only_at_its_pid_and_base_url_while_it_runs) {
  PlainDaemon daemon;
  ASSERT_TRUE(daemon.ready());
  const std::uint32_t pid = daemon.pid();
  const std::string url = daemon.base_url();
  daemon.record_in(*supervisor);

  const auto health = supervisor->probe_health(url);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->pid, pid);
  DaemonStatus trusted = running(url, pid, true);
  trusted.version = health->version;
  // The expected status takes its version from the health answer and is marked managed, because
  // pid and base URL both match the tracked child.
  EXPECT_EQ(supervisor->status_from_health(url, *health), trusted);
  const DaemonStatus untrusted = trust_refusal(kUntrustedDaemonMessage);
  EXPECT_EQ(supervisor->set_status(running(url, std::nullopt)), untrusted) << "no pid counts as pid 0";
  EXPECT_EQ(supervisor->set_status(running(url, pid + 1)), untrusted) << "another pid";
  EXPECT_EQ(supervisor->set_status(running("http://127.0.0.1:1", pid)), untrusted) << "another base URL";
  EXPECT_EQ(supervisor->set_status(running(url, pid, true)), running(url, pid, true));

  // The state stays locked for the rest of the test, and check_trust is handed this locked state.
  auto state = supervisor->lock_state();
  ASSERT_TRUE(state->child->process.kill());
  // Killed but not reaped: the exit shows without waiting, and nobody else reaps it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // An error from exited() counts as an exit and ends the loop; the deadline bounds it otherwise.
  while (!state->child->process.exited().value_or(true) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Pid and base URL still match here, so the refusal can only come from the child having ended.
  EXPECT_EQ(supervisor->check_trust(*state, url, pid), std::unexpected(untrusted)) << "exited";
  const auto status = state->child->process.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGKILL);
  EXPECT_EQ(state->child->process.wait(), status) << "reaped once, the status kept";
}

// Each row is served by a daemon of its own. Only the first two are accepted: an unknown key and a
// chunked body do no harm, while a repeated key or trailing text voids the whole answer.
TEST_F(DaemonChild, probe_health_takes_only_a_whole_healthy_answer_in_time) {
  // Wraps the given fields into a list with one health route, so the rows differ only in what that
  // route answers.
  const auto route = [](const std::string& fields) { return R"([{"path":"/v1/health",)" + fields + "}]"; };
  const struct {
    const char* what;
    std::string routes;
    std::optional<Health> health;
  } cases[] = {
      {"valid", route(R"("body":"{\"ok\":true,\"pid\":7,\"version\":\"0.3.21\"}")"), Health{true, 7, "0.3.21"}},
      {"an extra key", route(R"("body":"{\"ok\":true,\"pid\":7,\"version\":\"v\",\"x\":[1]}","chunked":true)"),
       Health{true, 7, "v"}},
      {"ok false", route(R"("body":"{\"ok\":false,\"pid\":7,\"version\":\"v\"}")"), std::nullopt},
      {"no version", route(R"("body":"{\"ok\":true,\"pid\":7}")"), std::nullopt},
      {"pid twice", route(R"("body":"{\"ok\":true,\"pid\":7,\"pid\":8,\"version\":\"v\"}")"), std::nullopt},
      {"text after the object", route(R"("body":"{\"ok\":true,\"pid\":7,\"version\":\"v\"} x")"), std::nullopt},
      {"status 500", route(R"("status":500,"body":"{\"ok\":true,\"pid\":7,\"version\":\"v\"}")"), std::nullopt},
      {"after 2 s", route(R"("delay_ms":2000,"body":"{\"ok\":true,\"pid\":7,\"version\":\"v\"}")"), std::nullopt},
      {"no answer", route(R"("no_answer":true)"), std::nullopt},
  };
  // Held by pointer because a PlainDaemon can be neither copied nor moved. All are started before
  // the first wait, so their start-up times overlap.
  std::vector<std::unique_ptr<PlainDaemon>> daemons;  // started side by side
  for (const auto& c : cases) daemons.push_back(std::make_unique<PlainDaemon>(c.routes));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_TRUE(daemons[i]->ready()) << cases[i].what;
    EXPECT_EQ(supervisor->probe_health(daemons[i]->base_url()), cases[i].health) << cases[i].what;
  }
  EXPECT_EQ(supervisor->probe_health("http://127.0.0.1:1"), std::nullopt) << "nobody listens";
}

}  // namespace
