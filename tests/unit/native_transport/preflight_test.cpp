// The preflight, the install binding and the native exchange up to the pairing,
// over the daemon test program run as the Supervisor's own child and the release
// server stand-in: the release proof fetched once, the daemon child gone, a session
// manager on another home, no release server, a pairing that fails, and a binding
// with nothing paired.

#include <boost/asio/use_future.hpp>

#include <future>
#include <memory>
#include <string>

#include "daemon_homes.hpp"
#include "native_transport/native_host.hpp"
#include "release_files.hpp"
#include "run_task.hpp"
#include "session_double.hpp"
#include "transport_log.hpp"
#include "start_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorn::desktop;
using namespace vorn::desktop::native_transport;


// Fixture for tests whose start runs a plain daemon child. The base classes are built first, so
// the release server and its overrides stand before the host member and the start in SetUp.
class Preflight : public StartFixture, public ServedRelease {
 protected:
  Preflight() {
    // The device folder starts under the home the child is started on. A test that wants a
    // conflict changes it after the start.
    session->device = data_home / "device";
    objects.manage<SessionManager>(session);
  }
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so each test may take a running child
    // and a ready server for granted.
    ASSERT_TRUE(server.ready());
    scenario();
    ASSERT_EQ(start().state, daemon::DaemonState::running);
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return run_on(io, std::move(task));
  }
  vorn::Result<void, PreflightFailure> preflight() { return run(host.native_preflight()); }
  vorn::Result<vorn::SecretBytes, NativeErrorCode> exchange() {
    NativeTargetDevice device;
    device.hw_hash = std::string(64, 'c');
    return run(host.native_transport_run("6f1c9a52-3b7d-4e8f-a012-3456789abcde", device,
                                         vorn::SecretBytes(std::string_view(R"({"session":"ab"})"))));
  }
  // Kills and reaps the child under one hold of the state lock, so the process is gone for certain
  // when this returns. The lock is released on return, before the host is asked anything.
  void kill_child() {
    auto state = supervisor->lock_state();
    ASSERT_TRUE(state->child->process.kill());
    ASSERT_TRUE(state->child->process.wait());
  }
  // Matches by prefix, for warnings that end in a reason the test does not pin down.
  [[nodiscard]] bool logged_starting(const std::string& prefix) const {
    for (const auto& line : log.lines()) {
      if (line.starts_with(prefix)) return true;
    }
    return false;
  }

  std::shared_ptr<SessionDouble> session = std::make_shared<SessionDouble>();
  boost::asio::io_context io;
  NativeHost host{{&objects, app().blocking, "0.3.21"}};
};

TEST_F(Preflight, a_gone_child_fails_as_service_and_a_second_preflight_fetches_nothing) {
  kill_child();
  for (int round = 0; round < 2; ++round) {
    const auto prepared = preflight();
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), PreflightFailure::Service);
    // The three requests are one per release document. Round 0 makes them before it finds the
    // child gone, and round 1 leaves the count at 3 because the host kept the proof although that
    // preflight failed.
    EXPECT_EQ(server.requests(), 3) << "the stand-in saw the first fetch only";
  }
  EXPECT_TRUE(logged(kWarn + "native peer preflight: daemon child unavailable (Unavailable)"));
  const auto exchanged = exchange();
  ASSERT_FALSE(exchanged);
  EXPECT_EQ(exchanged.error(), NativeErrorCode::Unavailable);
}

TEST_F(Preflight, a_session_manager_on_another_home_is_a_key_conflict) {
  // The child already runs on data_home, so only the session manager's answer moves away from it.
  session->device = data_home.parent_path() / "Moved" / "device";
  const auto prepared = preflight();
  ASSERT_FALSE(prepared);
  // The preflight folds the conflict into Service. The exact reason shows in the log and in the
  // exchange's error code.
  EXPECT_EQ(prepared.error(), PreflightFailure::Service);
  EXPECT_TRUE(logged(kWarn + "native peer preflight: daemon child unavailable (DeviceKeyConflict)"));
  const auto exchanged = exchange();
  ASSERT_FALSE(exchanged);
  EXPECT_EQ(exchanged.error(), NativeErrorCode::DeviceKeyConflict);
}

TEST_F(Preflight, without_a_release_server_the_preflight_is_offline_and_the_exchange_unavailable) {
  const ScopedEnv nowhere("VORN_TEST_RELEASE_SERVER", ("https://127.0.0.1:" + std::to_string(free_loopback_port())).c_str());
  const auto prepared = preflight();
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), PreflightFailure::Offline);
  EXPECT_TRUE(logged(kWarn + "native peer preflight: release metadata unavailable (Offline)"));
  // The failed fetch was not kept: the exchange fetches again and now meets 404 answers. Its
  // warning says Unusable, where a remembered failure would still say Offline.
  serve_all(ReleaseServer::Answer::NotFound);
  const ScopedEnv stand_in("VORN_TEST_RELEASE_SERVER", server.origin().c_str());
  const auto exchanged = exchange();
  ASSERT_FALSE(exchanged);
  EXPECT_EQ(exchanged.error(), NativeErrorCode::Unavailable);
  EXPECT_TRUE(logged(kWarn + "native hand-over: release metadata unavailable (Unusable)"));
}

TEST_F(Preflight, a_failed_pairing_is_service_and_leaves_nothing_to_bind) {
  // The plain daemon child serves no native peer socket.
  const auto prepared = preflight();
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), PreflightFailure::Service);
  EXPECT_TRUE(logged_starting(kWarn + "native peer connect failed ("));
  SessionFileContext files{data_home / "device"};
  const auto bound = host.bind_native_install(files);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error(), NativeErrorCode::Unavailable);
  // With no pairing the binding ends before it looks at the install file.
  EXPECT_EQ(session->reads, 0);
}

// The daemon test program in bridge mode (its native peer socket served, its
// device set), spawned by the start, and a release naming this test program.
class OwnChildPairing : public StartFixture, public ServedRelease {
 protected:
  // The members are already initialised here, so XDG_RUNTIME_DIR names the folder before it
  // exists. It is created now, ahead of the start in SetUp, and open to its owner alone, as the
  // XDG base directory rules ask.
  OwnChildPairing() {
    session->device = data_home / "device";
    objects.manage<SessionManager>(session);
    fs::create_directories(run_dir);
    fs::permissions(run_dir, fs::perms::owner_all);
  }
  void SetUp() override {
    ASSERT_TRUE(server.ready());
    // The hash is taken of the file behind /proc/self/exe, which makes this running test the
    // program the release names. The link is resolved first to get the real path.
    served = make_desktop_release(daemon_release_key(), payload().manifest(),
                                  file_sha256_hex(fs::read_symlink("/proc/self/exe")));
    // The base constructor served the earlier documents, so the new ones have to be set again
    // before the first fetch.
    serve_all();
    // The child gets its scenario from this file, so it is written before the start. The path goes
    // into the JSON unescaped and must hold no quote or backslash.
    write_text(scenario_file, R"({"record":")" + record_file.string() + "\"}");
    ASSERT_EQ(start().state, daemon::DaemonState::running);
  }

  fs::path run_dir = temp.path() / "run";
  ScopedEnv run_env{"XDG_RUNTIME_DIR", run_dir.c_str()};
  // Thirty seconds for each window, so a slow machine does not end the pairing early.
  ScopedEnv peer_window{"VORN_TEST_PEER_WINDOW_MS", "30000"};
  ScopedEnv request_window{"VORN_TEST_REQUEST_WINDOW_MS", "30000"};
  std::shared_ptr<SessionDouble> session = std::make_shared<SessionDouble>();
  boost::asio::io_context io;
  NativeHost host{{&objects, app().blocking, "0.3.21"}};
};

TEST_F(OwnChildPairing, the_preflight_pairs_with_the_own_child_and_fails_once_it_is_killed) {
  const auto paired = run_on(io, host.native_preflight());
  ASSERT_TRUE(paired) << failure_name(paired.error());
  {
    // The inner block releases the state lock before the second preflight runs.
    auto state = supervisor->lock_state();
    ASSERT_TRUE(state->child->process.kill());
    ASSERT_TRUE(state->child->process.wait());
  }
  const auto after = run_on(io, host.native_preflight());
  ASSERT_FALSE(after);
  // The earlier pairing does not carry the second preflight: the child is looked at again.
  EXPECT_EQ(after.error(), PreflightFailure::Service);
  EXPECT_TRUE(logged(kWarn + "native peer preflight: daemon child unavailable (Unavailable)"));
}

}  // namespace
