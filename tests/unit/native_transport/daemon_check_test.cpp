// The daemon snapshot and its re-check over the daemon test program run as the
// Supervisor's own child (identified through its process handle) and over an
// adopted daemon standing in for a discovered one; the session snapshot against the
// session manager's device folder.

#include <unistd.h>

#include "native_transport/daemon_check.hpp"
#include "native_transport/native_host.hpp"
#include "session_double.hpp"
#include "start_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorn::desktop;
using namespace vorn::desktop::native_transport;

// The reason of a failed check, or "ok".
template <class T>
std::string_view reason(const vorn::Result<T, std::string_view>& checked) {
  // The error is itself a view and is copied out, so the returned text does not depend on the
  // checked result, which in most calls here is a temporary.
  return checked ? std::string_view("ok") : checked.error();
}

class OwnChildCheck : public StartFixture {
 protected:
  OwnChildCheck() {
    // The session manager starts out naming the device folder under the daemon's home, the
    // arrangement in which the session snapshot succeeds.
    session->device = data_home / "device";
    objects.manage<SessionManager>(session);
  }
  // Each test begins with a running child. When the assertion here fails, GoogleTest skips the
  // test body.
  void SetUp() override {
    scenario();
    ASSERT_EQ(start().state, daemon::DaemonState::running);
  }
  std::shared_ptr<SessionDouble> session = std::make_shared<SessionDouble>();
  NativeHost host{{&objects, app().blocking, "0.3.21"}};
};

TEST_F(OwnChildCheck, the_snapshot_names_the_child_by_its_handle_and_holds_until_the_child_goes) {
  auto snapshot = check_native_child(*supervisor);
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->home, data_home);
  EXPECT_EQ(snapshot->epoch, epoch());
  EXPECT_EQ(snapshot->daemon->peer.pid(), child_pid());
  EXPECT_TRUE(host.native_child_available());
  {
    // A successful re-check comes back holding the lock on the supervisor state. The block ends
    // its life before the next one calls lock_state, which would otherwise wait for this same
    // thread.
    auto held = check_native_daemon(*supervisor, *snapshot);
    ASSERT_TRUE(held) << held.error();
    EXPECT_EQ((*held)->credential_epoch, snapshot->epoch) << "returned with \"supervisor state\" held";
  }

  {
    auto state = supervisor->lock_state();
    // The wait after the kill makes sure the process has ended before the checks run, so their
    // outcome does not depend on timing.
    ASSERT_TRUE(state->child->process.kill());
    ASSERT_TRUE(state->child->process.wait());
  }
  EXPECT_EQ(reason(check_native_child(*supervisor)), kNativeChildChanged);
  EXPECT_FALSE(host.native_child_available());
  // The same dead child gives two reasons: a fresh snapshot reports a changed child, while the
  // re-check of the older snapshot reports a changed daemon.
  EXPECT_EQ(reason(check_native_daemon(*supervisor, *snapshot)), kNativeDaemonChanged);
}

TEST_F(OwnChildCheck, a_changed_epoch_home_or_process_fails_the_re_check) {
  const auto snapshot = check_native_child(*supervisor);
  ASSERT_TRUE(snapshot);

  // Each variant is a copy of the good snapshot with one field altered, so the reason returned
  // belongs to that field.
  auto other_epoch = *snapshot;
  other_epoch.epoch += 1;
  EXPECT_EQ(reason(check_native_daemon(*supervisor, other_epoch)), kNativeChildChanged);
  auto other_home = *snapshot;
  other_home.home = data_home.parent_path() / "Other";
  EXPECT_EQ(reason(check_native_daemon(*supervisor, other_home)), kNativeChildChanged);
  // A trailing separator on the home is not a difference: the folder is the same, and the re-check
  // passes.
  auto trailing = *snapshot;
  trailing.home = data_home.string() + "/";
  EXPECT_EQ(reason(check_native_daemon(*supervisor, trailing)), "ok");

  // Another process's identity under the same daemon: the process check fails and
  // marks it, so the next check fails there too.
  auto other_process = *snapshot;
  // The forked process only pauses, so its id stays valid until a handle on it has been opened. It
  // is then killed and reaped, and the assertion on the handle comes last, so that a failed open
  // leaves no process behind.
  const pid_t gone = ::fork();
  if (gone == 0) {
    ::pause();
    ::_exit(0);
  }
  auto opened = vorn::peer::PeerProcess::open_by_id(gone);
  ::kill(gone, SIGKILL);
  int status = 0;
  ::waitpid(gone, &status, 0);
  ASSERT_TRUE(opened);
  other_process.daemon = *opened;
  EXPECT_EQ(reason(check_native_daemon(*supervisor, other_process)), kNativeChildChanged);
  // The snapshot's daemon identity is what gets marked, so the mark outlasts the failed call.
  EXPECT_TRUE(other_process.daemon->marked());

  supervisor->publish_status(status_of(daemon::DaemonState::stopped));
  EXPECT_EQ(reason(check_native_child(*supervisor)), kNativeDaemonUnavailable);
}

TEST_F(OwnChildCheck, a_status_naming_another_base_url_than_the_childs_is_a_changed_child) {
  // The lock lives only until the end of this statement, so it is free when the check below needs
  // the state.
  supervisor->lock_state()->status.base_url = "http://127.0.0.1:1";
  EXPECT_EQ(reason(check_native_child(*supervisor)), kNativeChildChanged);
}

TEST_F(OwnChildCheck, the_session_snapshot_needs_the_session_managers_device_folder) {
  // An empty expected code means that the snapshot must succeed.
  struct Case {
    std::string what;
    std::optional<fs::path> device;  // none: no session manager
    std::optional<NativeErrorCode> expected;
  };
  // The folder has to be the device folder of the daemon's own home. A trailing separator is
  // ignored, but a device folder under another home, or the home without its last part, is a key
  // conflict.
  const std::vector<Case> cases = {
      {"the daemon's home and device", data_home / "device", std::nullopt},
      {"with a trailing separator", data_home.string() + "/device/", std::nullopt},
      {"another home", data_home.parent_path() / "Moved" / "device", NativeErrorCode::DeviceKeyConflict},
      {"the home itself", data_home, NativeErrorCode::DeviceKeyConflict},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    session->device = *c.device;
    const auto snapshot = native_child_for_session(objects);
    if (c.expected) {
      ASSERT_FALSE(snapshot);
      EXPECT_EQ(snapshot.error(), *c.expected);
    } else {
      EXPECT_TRUE(snapshot);
    }
  }
  supervisor->publish_status(status_of(daemon::DaemonState::stopped));
  // The matching folder is put back, so the stopped status is the only cause of the refusal, and
  // the code is Unavailable instead of a conflict.
  session->device = data_home / "device";
  const auto stopped = native_child_for_session(objects);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), NativeErrorCode::Unavailable);
}

class AdoptedCheck : public ::testing::Test, public SupervisionFixture {
 protected:
  // Sets the adopted daemon and the running status under one lock. The checks made before this
  // call cover the stages without them.
  void adopt() {
    auto state = supervisor->lock_state();
    state->adopted = adopted;
    state->status = status_of(daemon::DaemonState::running, kUrl);
    state->status.pid = 42;
  }
  static constexpr const char* kUrl = "http://127.0.0.1:27999";
  std::shared_ptr<FakeAdopted> adopted = [] {
    auto made = std::make_shared<FakeAdopted>(42, kUrl, "generation");
    // The handle is opened on the test process itself, which is sure to be alive for the whole
    // test.
    made->process = *vorn::peer::PeerProcess::open_by_id(static_cast<std::int32_t>(::getpid()));
    return made;
  }();
};

TEST_F(AdoptedCheck, the_snapshot_takes_the_adopted_identity_and_the_re_check_its_trust) {
  EXPECT_EQ(reason(check_native_child(*supervisor)), kNativeDaemonUnavailable) << "starting";
  store(status_of(daemon::DaemonState::running, kUrl));
  EXPECT_EQ(reason(check_native_child(*supervisor)), kNativeDaemonUnavailable) << "nothing adopted";
  adopt();
  const auto snapshot = check_native_child(*supervisor);
  ASSERT_TRUE(snapshot) << snapshot.error();
  // The status says pid 42, but the snapshot reports the test's own pid, so the identity comes
  // from the adopted daemon's process handle and not from the status.
  EXPECT_EQ(snapshot->daemon->peer.pid(), static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(reason(check_native_daemon(*supervisor, *snapshot)), "ok");

  // With the flag set, the re-check and a fresh snapshot both report a changed daemon, although
  // the process behind the handle still runs.
  adopted->gone = true;
  EXPECT_EQ(reason(check_native_daemon(*supervisor, *snapshot)), kNativeDaemonChanged);
  EXPECT_EQ(reason(check_native_child(*supervisor)), kNativeDaemonChanged);
}

}  // namespace
