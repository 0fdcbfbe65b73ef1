/*
 * Drives the service side of the daemon from outside, as a child process that takes operations on
 * its input and answers in lines, while a notify socket collects what it reports to the service
 * manager. ServiceHome prepares a persistent home and its unit, and its two subclasses run the
 * daemons as an unprivileged user or as root. The usual path is begin, publish, stop signal,
 * close, and the tests check both the answers and the order of the datagrams. A home must be
 * registered and its unit configured before begin can succeed.
 */
#include "service/service_run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "daemon_homes.hpp"
#include "notify_socket.hpp"
#include "json/reader.hpp"

namespace vorn::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::StartsWith;

constexpr const char* kUnavailable = "error: Windows runtime service unavailable";
constexpr const char* kRegistration = "error: runtime registration unavailable";
constexpr const char* kAdministrator = "error: runtime service account is administrator";
// The extension is in microseconds, so 120000000 grants two minutes. The counter rises with every
// pending report and starts over at 1 once the service has been running.
constexpr const char* kStartPending1 = "STATUS=start pending 1\nEXTEND_TIMEOUT_USEC=120000000";
constexpr const char* kStartPending2 = "STATUS=start pending 2\nEXTEND_TIMEOUT_USEC=120000000";
constexpr const char* kStopped0 = "STATUS=stopped\nEXIT_STATUS=0";

TEST(ServiceAccount, refuses_any_root_id_group_zero_and_any_capability) {
  // The accepted baseline: no id or group is 0 and both capability sets are empty. Every variation
  // below copies it and changes one value, so that value alone causes the refusal.
  const platform::ProcessCredentials plain{
      {kNobody, kNobody, kNobody, kNobody}, {kNobody, kNobody, kNobody, kNobody}, {100, 65533}, 0, 0};
  EXPECT_FALSE(is_administrator_account(plain));
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    platform::ProcessCredentials uid = plain;
    uid.uids[i] = 0;
    EXPECT_TRUE(is_administrator_account(uid));
    platform::ProcessCredentials gid = plain;
    gid.gids[i] = 0;
    EXPECT_TRUE(is_administrator_account(gid));
  }
  platform::ProcessCredentials group = plain;
  group.groups.push_back(0);
  EXPECT_TRUE(is_administrator_account(group));
  platform::ProcessCredentials effective = plain;
  // A single bit in either capability set is enough, whichever bit it is.
  effective.effective_capabilities = 1ULL << 21;
  EXPECT_TRUE(is_administrator_account(effective));
  platform::ProcessCredentials permitted = plain;
  permitted.permitted_capabilities = 1;
  EXPECT_TRUE(is_administrator_account(permitted));

  // The tests run as root.
  const auto checked = check_service_account();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind(), runtime::ErrorKind::PermissionDenied);
  EXPECT_EQ(runtime::display_text(checked.error()), kServiceAccountAdministrator);
}

// Gives an empty string when the line is not JSON, has no installId or holds something other than
// text there. Callers rely on this to detect a failed setup.
std::string install_id_of(const std::string& line) {
  const auto value = json::parse_json_value(line);
  const auto* member = value ? value->find("installId") : nullptr;
  return member && member->as_text() ? *member->as_text() : std::string();
}

// A persistent home whose service unit is configured for its payload, and the
// stand-in naming that unit as the one the daemons run in.
class ServiceHome : public ::testing::Test {
 protected:
  // Registers the home manual, then persistent with its service unit; with
  // `manual_begin`, what a begin answered while the home was manual.
  void register_persistent_home(std::optional<std::uint32_t> user, std::string* manual_begin = nullptr) {
    ASSERT_TRUE(daemon_release_key().ok());
    // The daemons have to reach their files without root, so the folder changes hands first. From
    // then on each one starts through setpriv with that uid and gid and no supplementary groups.
    if (user) {
      give_to(homes.temp.path(), *user);
      homes.runner = {"/usr/bin/setpriv", "--reuid=" + std::to_string(*user), "--regid=" + std::to_string(*user),
                      "--clear-groups"};
    }
    // The manual setup comes first because it yields the install id, which both the unit's name
    // and its content need.
    const std::string line = homes.setup(payload, home, "manual");
    id = install_id_of(line);
    ASSERT_FALSE(id.empty()) << line;
    // This is the only moment the home is manual; the second setup below ends that state.
    if (manual_begin) *manual_begin = begin();
    homes.configure_service(payload, id, home);
    // Setting up the same home again must keep its id, or the unit just configured would belong to
    // another installation.
    ASSERT_EQ(install_id_of(homes.setup(payload, home)), id);
    unit = "VornRuntime-" + id + ".service";
    write_text(homes.units / "current-unit", unit);
  }

  [[nodiscard]] std::string home_argument() const { return R"({"home":")" + home.string() + R"("})"; }

  // A daemon of its own process begins the service run; its one line.
  std::string begin(const std::vector<std::string>& env = {}) {
    auto child = homes.start(payload, {"runtimeServiceBegin", home_argument()}, env);
    auto line = child->wait_for("").value_or("(no output)");
    // Waiting for the exit means that every datagram of this daemon has been sent by the time a
    // caller reads the socket.
    child->wait_exit();
    return line;
  }

  // The daemon run as the home's service (the service mode of "serve").
  std::unique_ptr<ChildProcess> serve_service() const {
    return homes.start(payload, {"serve", home_argument(), "127.0.0.1", "service", "--vorn-internal=service-start-v1"},
                       {notify.env()});
  }

  // Removes a NOTIFY_SOCKET inherited from whatever runs the tests, so a daemon sees one only when
  // a test passes it.
  ScopedEnv no_manager_{"NOTIFY_SOCKET", nullptr};
  // The members below take their paths from homes, so it must be declared before them.
  DaemonHomes homes{"vornd-service-run"};
  PayloadFixture& payload = homes.payload("1.2.3");
  fs::path home = homes.temp.path() / "home";
  NotifySocket notify{homes.temp.path() / "notify"};
  std::string id;
  std::string unit;
};

class ServiceRunAsNobody : public ServiceHome {
 protected:
  void SetUp() override {
    ASSERT_TRUE(notify.bound());
    register_persistent_home(kNobody);
  }
};

// A report sent before the daemon prints its step's result is read without a wait.
TEST_F(ServiceRunAsNobody, reports_start_running_stop_and_stopped_to_the_notify_socket) {
  auto daemon = serve_service();
  ASSERT_TRUE(daemon->wait_for("{"));  // prepared
  ASSERT_EQ(daemon->wait_for(""), "null");
  EXPECT_EQ(notify.next(0ms), kStartPending1);
  EXPECT_EQ(notify.next(0ms), kStartPending2);
  // No signal has arrived yet, so the answer is false.
  ASSERT_TRUE(daemon->send("runtimeServiceShouldStop null"));
  EXPECT_EQ(daemon->wait_for(""), "false");
  // A second begin in the same process is refused, and the run already under way survives it, as
  // the publish below shows.
  ASSERT_TRUE(daemon->send("runtimeServiceBegin " + home_argument()));
  EXPECT_THAT(daemon->wait_for("").value_or(""), StartsWith(kUnavailable));

  ASSERT_TRUE(daemon->send("publish"));
  const auto port = daemon->wait_for("");
  // A failed publish prints an error line instead, so a leading digit is what tells a port from a
  // failure.
  ASSERT_TRUE(port && !port->empty() && std::isdigit(static_cast<unsigned char>(port->front()))) << *port;
  ASSERT_EQ(daemon->wait_for(""), "null");
  // Readiness is reported only now, after the port is known, and not when the service run begins.
  EXPECT_EQ(notify.next(0ms), "READY=1\nSTATUS=running");

  daemon->signal(SIGTERM);
  // The signal is handled at its own pace, so this read waits, unlike those that follow a printed
  // result. The counter is back at 1 because the service was running in between.
  EXPECT_EQ(notify.next(), "STOPPING=1\nSTATUS=stop pending 1\nEXTEND_TIMEOUT_USEC=120000000");
  EXPECT_EQ(daemon->wait_for(""), "true");
  EXPECT_EQ(daemon->wait_for(""), "null");
  EXPECT_EQ(notify.next(0ms), kStopped0);
  EXPECT_EQ(daemon->wait_for(""), "closed");
  const auto status = daemon->wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST_F(ServiceRunAsNobody, a_stop_before_publication_is_never_reported_running) {
  auto daemon = serve_service();
  ASSERT_TRUE(daemon->wait_for("{"));
  ASSERT_EQ(daemon->wait_for(""), "null");
  EXPECT_EQ(notify.next(), kStartPending1);
  EXPECT_EQ(notify.next(), kStartPending2);
  daemon->signal(SIGTERM);
  // The counter goes on from the two start reports to 3, since the service has not been running
  // yet.
  EXPECT_EQ(notify.next(), "STOPPING=1\nSTATUS=stop pending 3\nEXTEND_TIMEOUT_USEC=120000000");
  ASSERT_TRUE(daemon->send("runtimeServiceShouldStop null"));
  EXPECT_EQ(daemon->wait_for(""), "true");
  // Publishing still answers with a port and null, but the stop requested earlier is then found at
  // once and the daemon closes without another signal.
  ASSERT_TRUE(daemon->send("publish"));
  ASSERT_TRUE(daemon->wait_for(""));  // the port
  EXPECT_EQ(daemon->wait_for(""), "null");
  EXPECT_EQ(daemon->wait_for(""), "true");
  EXPECT_EQ(daemon->wait_for(""), "null");
  EXPECT_EQ(notify.next(), kStopped0);  // no READY=1 before it
  EXPECT_EQ(daemon->wait_for(""), "closed");
}

TEST_F(ServiceRunAsNobody, begin_fails_without_the_manager_or_the_exact_unit) {
  const fs::path stream = homes.temp.path() / "stream";
  // The socket exists and is listening, so the case fails because of its type and not because of a
  // missing path.
  const int listener = bind_open_socket(stream, SOCK_STREAM);
  ASSERT_EQ(::listen(listener, 1), 0);

  const std::string exact = read_text(homes.units / unit);
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string current_unit;
    std::string unit_text;
    std::vector<std::string> datagrams;
  };
  // The first three cases fail before any report is sent. In the last one the manager and the unit
  // name are right, so the daemon has already announced its start and must follow with a stop and
  // exit status 1. The 11 is the length of "Type=notify".
  const Case cases[] = {
      {"no NOTIFY_SOCKET", {}, unit, exact, {}},
      {"NOTIFY_SOCKET naming a stream socket", {"NOTIFY_SOCKET=" + stream.string()}, unit, exact, {}},
      {"another unit running the process", {notify.env()}, "vornd.service", exact, {}},
      {"a conflicting unit",
       {notify.env()},
       unit,
       std::string(exact).replace(exact.find("Type=notify"), 11, "Type=simple"),
       {kStartPending1, "STATUS=stopped\nEXIT_STATUS=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are written anew for each case, so a change made by one does not reach the next.
    write_text(homes.units / "current-unit", c.current_unit);
    write_text(homes.units / unit, c.unit_text);
    const std::string line = begin(c.env);
    EXPECT_THAT(line, StartsWith(kUnavailable));
    for (const std::string& datagram : c.datagrams) EXPECT_EQ(notify.next(), datagram);
    EXPECT_EQ(notify.next(0ms), std::nullopt);  // the daemon has exited: nothing more comes
  }
  ::close(listener);
}

class ServiceRunAsRoot : public ServiceHome {
 protected:
  // Without a user the daemons keep the account of the tests, which is root.
  void SetUp() override { register_persistent_home(std::nullopt, &manual_begin); }
  std::string manual_begin;
};

TEST_F(ServiceRunAsRoot, refuses_root_a_manual_home_a_foreign_executable_and_calls_without_a_run) {
  // That begin had no NOTIFY_SOCKET either, yet the error names the registration, so the
  // registration is checked before the manager.
  EXPECT_THAT(manual_begin, StartsWith(kRegistration));
  // The home is persistent by now and the socket is given, which leaves the account as the reason
  // for the refusal.
  const std::string as_root = begin({notify.env()});
  EXPECT_THAT(as_root, StartsWith(kAdministrator));

  const fs::path foreign = homes.temp.path() / "elsewhere" / "vornd";
  fs::create_directories(foreign.parent_path());
  // The same binary outside the payload folder. It also runs as root but is refused for its
  // registration, so the location of the executable is checked before the account.
  fs::copy_file(payload.path() / "vornd", foreign);
  auto outside = homes.start_program(foreign, {"runtimeServiceBegin", home_argument()}, {notify.env()});
  const auto refused = outside->wait_for("").value_or("");
  EXPECT_THAT(refused, StartsWith(kRegistration));

  // A published daemon without a service run.
  auto daemon = homes.start(payload, {"serve", home_argument(), "127.0.0.1", "--vorn-internal=service-start-v1"});
  ASSERT_TRUE(daemon->wait_for("{"));
  ASSERT_TRUE(daemon->wait_for(""));  // the port
  // Each operation gets its own error line and the daemon lives on to take the next one.
  for (const char* operation : {"runtimeServicePublish", "runtimeServiceShouldStop", "runtimeServiceClose"}) {
    SCOPED_TRACE(operation);
    ASSERT_TRUE(daemon->send(std::string(operation) + " null"));
    EXPECT_THAT(daemon->wait_for("").value_or(""), StartsWith(kUnavailable));
  }
  // Two of the refused daemons were given this socket, so its silence shows that they were turned
  // away before the first start report.
  EXPECT_EQ(notify.next(0ms), std::nullopt);
}

}  // namespace
}  // namespace vorn::service
