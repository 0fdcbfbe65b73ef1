// The connector and the adopted daemon handle against the runtime-host stand-in,
// which the test sets up and serves on a home of its own; the desktop never
// spawns it.

#include "daemon/adopted_runtime.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>

#include "daemon_homes.hpp"
#include "json_member.hpp"
#include "runtime_host.hpp"
#include "scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::desktop::daemon::AdoptedRuntime;
using vorn::desktop::daemon::adopt_runtime;

// Runs a runtime-host script as a child process on a temporary home, adopts it with adopt_runtime
// and checks when the handle passes and when it turns failed for good. The order is set_up, serve,
// adopt: the first run leaves the home's record files, the second a listening daemon whose pid,
// port and generation the handle is compared with. Several cases put back what they broke, to show
// that the handle remembers its failure. The last test needs no daemon and checks how an endpoint
// becomes a URL.
constexpr const char* kUnavailable = "runtime unavailable";

class AdoptedStandIn : public ::testing::Test {
 protected:
  // One payload for the suite: copying and hashing node is the slow part.
  static void SetUpTestSuite() {
    payload_ = std::make_unique<PayloadFixture>(daemon_release_key(), runtime_host_programs(), "0.3.21");
  }
  static void TearDownTestSuite() { payload_.reset(); }

  // The set-up run of the stand-in for `home`; true when it exits 0.
  bool set_up(const fs::path& at) {
    auto child = start({"--runtime-setup", "--lifecycle", "desktop", "--home", at.string()});
    // This line is kept only as the failure message; the result rests on the exit status, and a
    // child ended by a signal counts as failed.
    const auto line = child->wait_for("").value_or("(no output)");
    const auto status = child->wait_exit();
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << line;
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  }

  // The daemon run on any free port of 127.0.0.1, once it listens.
  void serve() {
    daemon = start({"--home", home.string(), "--port", "0", "--host", "127.0.0.1", "--quiet"});
    const auto prepared = daemon->wait_for("").value_or("(no output)");
    const auto listening = daemon->wait_for("listening ");
    // Skips the 10 characters of "listening ", so "listening 40123" gives 40123. Without such a
    // line the port becomes 0, which the assertion below turns into a failure showing the first
    // output.
    port = listening ? static_cast<std::uint16_t>(std::stoi(listening->substr(10))) : 0;
    ASSERT_NE(port, 0) << prepared;
  }

  void stop() {
    daemon->signal(SIGTERM);
    // Waiting for the exit keeps a following serve() from overlapping the old process on the same
    // home.
    ASSERT_TRUE(daemon->wait_exit());
  }

  std::shared_ptr<AdoptedRuntime> adopt() {
    auto adopted = adopt_runtime(home);
    // The streamed error() is evaluated only when the check fails, so it is not read from a
    // successful result. The caller gets null after a failure and must assert on it.
    EXPECT_TRUE(adopted) << adopted.error();
    return adopted ? *adopted : nullptr;
  }

  // A handle that verifies, then `change` to the home's "local" folder and `undo`:
  // the handle stays failed while a new adoption passes again.
  void expect_verify_fails_after(const std::function<void(const fs::path& local)>& change,
                                 const std::function<void(const fs::path& local)>& undo) {
    ASSERT_TRUE(set_up(home));
    serve();
    const auto adopted = adopt();
    ASSERT_TRUE(adopted);
    ASSERT_TRUE(adopted->verify()) << adopted->verify().error();
    change(home / "local");
    EXPECT_EQ(adopted->verify().error(), kUnavailable);
    undo(home / "local");
    // The folder is in order again here, as the new adoption below shows, so this failure comes
    // from what the handle remembers.
    EXPECT_EQ(adopted->verify().error(), kUnavailable);
    EXPECT_EQ(adopted->reverify().error(), kUnavailable);
    const auto again = adopt();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->verify()) << again->verify().error();
  }

  [[nodiscard]] std::string record_member(const char* file, const char* member) const {
    return text_member(read_text(home / "local" / file), member);
  }

  std::unique_ptr<ChildProcess> start(std::vector<std::string> args) {
    args.insert(args.begin(), runtime_host_script());
    return homes.start(*payload_, args, runtime_host_env());
  }

  // Must stay the first member: the environment overrides and home below are built from its paths,
  // and members are destroyed in reverse, so the child handle goes before the folders.
  DaemonHomes homes{"adopted-runtime"};
  ScopedEnv home_env_{"HOME", homes.temp.path().c_str()};
  ScopedEnv data_env_{"XDG_DATA_HOME", homes.data.c_str()};
  ScopedEnv key_{"VORN_TEST_RUNTIME_RELEASE_KEY", daemon_release_key().public_key().c_str()};
  // The sanitized client identifies node and re-checks slowly on a loaded machine;
  // no case here waits for a check's or a request's own time limit.
  ScopedEnv window_{"VORN_TEST_REQUEST_WINDOW_MS", "60000"};
  ScopedEnv peer_window_{"VORN_TEST_PEER_WINDOW_MS", "60000"};
  static inline std::unique_ptr<PayloadFixture> payload_;
  fs::path home = homes.temp.path() / "home";
  std::unique_ptr<ChildProcess> daemon;
  std::uint16_t port = 0;
};

TEST_F(AdoptedStandIn, the_handle_describes_the_running_daemon_until_it_is_replaced_then_never_looks_again) {
  ASSERT_TRUE(set_up(home));
  serve();
  const auto adopted = adopt();
  ASSERT_TRUE(adopted);
  EXPECT_EQ(adopted->pid(), static_cast<std::uint32_t>(daemon->pid()));
  EXPECT_EQ(adopted->base_url(), "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(adopted->generation(), record_member("runtime-instance.json", "generation"));
  EXPECT_EQ(adopted->version(), record_member("runtime.json", "app_version"));
  EXPECT_EQ(adopted->version(), "0.3.21");
  EXPECT_TRUE(adopted->verify()) << adopted->verify().error();
  EXPECT_TRUE(adopted->reverify()) << adopted->reverify().error();
  const auto identity = adopted->identity();
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_EQ((*identity)->peer.pid(), static_cast<std::uint32_t>(daemon->pid()));
  EXPECT_EQ((*identity)->peer.recorded_image_path(), (payload_->path() / "vornd").string());
  EXPECT_FALSE((*identity)->marked());

  // Copied before the restart, because the new run writes another generation into the same home;
  // the handle must then fail although a new daemon is serving there.
  const std::string first_generation = adopted->generation();
  stop();
  serve();
  ASSERT_NE(record_member("runtime-instance.json", "generation"), first_generation);
  EXPECT_EQ(adopted->reverify().error(), kUnavailable);

  // With the home gone a fresh discovery fails otherwise; the failed handle
  // answers at once without looking.
  stop();
  fs::remove_all(home);
  const auto fresh = adopt_runtime(home);
  ASSERT_FALSE(fresh);
  EXPECT_NE(fresh.error(), kUnavailable);
  EXPECT_EQ(adopted->reverify().error(), kUnavailable);
  EXPECT_EQ(adopted->verify().error(), kUnavailable);
  EXPECT_EQ(adopted->identity().error(), kUnavailable);
}

TEST_F(AdoptedStandIn, a_removed_registration_fails_reverify_and_a_killed_daemon_fails_verify) {
  ASSERT_TRUE(set_up(home));
  serve();
  const auto first = adopt();
  // Two handles are needed because a failed one stays failed: the first is used up by the missing
  // registration, while the second is not asked until the file is back and so can still pass.
  const auto second = adopt();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->verify());

  const fs::path registration = home / "local" / "runtime.json";
  const std::string kept = read_text(registration);
  fs::remove(registration);
  EXPECT_EQ(first->reverify().error(), kUnavailable);
  EXPECT_EQ(first->verify().error(), kUnavailable);  // failed for good
  write_text(registration, kept);
  fs::permissions(registration, fs::perms::owner_read | fs::perms::owner_write);

  EXPECT_TRUE(second->verify()) << second->verify().error();
  // SIGKILL cannot be caught, so the daemon has no chance to tidy its records; the wait makes sure
  // the process is gone before verify() looks.
  daemon->signal(SIGKILL);
  ASSERT_TRUE(daemon->wait_exit());
  EXPECT_EQ(second->verify().error(), kUnavailable);
  EXPECT_EQ(second->identity().error(), kUnavailable);
}

TEST_F(AdoptedStandIn, a_local_folder_widened_after_adoption_fails_verify_for_good) {
  expect_verify_fails_after([](const fs::path& local) { fs::permissions(local, fs::perms(0755)); },
                            [](const fs::path& local) { fs::permissions(local, fs::perms::owner_all); });
}

TEST_F(AdoptedStandIn, a_local_folder_replaced_by_a_link_to_a_copy_fails_verify_for_good) {
  // The copy holds the same files with owner-only access, so what differs is that the path is now
  // a link to another folder.
  expect_verify_fails_after([](const fs::path& local) {
    const fs::path copy = local.parent_path() / "local-copy";
    fs::copy(local, copy, fs::copy_options::recursive);
    fs::permissions(copy, fs::perms::owner_all);
    fs::rename(local, local.parent_path() / "local-moved");
    fs::create_directory_symlink(copy, local);
  }, [](const fs::path& local) {
    // Removes the link itself, not the copy it points to, which frees the name for the original
    // folder.
    fs::remove(local);
    fs::rename(local.parent_path() / "local-moved", local);
  });
}

TEST_F(AdoptedStandIn, a_home_set_up_without_a_running_daemon_is_runtime_unavailable) {
  ASSERT_TRUE(set_up(home));
  ASSERT_FALSE(fs::exists(home / "local" / "runtime-instance.json"));
  const auto adopted = adopt_runtime(home);
  ASSERT_FALSE(adopted);
  EXPECT_EQ(adopted.error(), kUnavailable);
}

TEST(AdoptedBaseUrl, names_the_endpoint_as_a_socket_address) {
  using vorn::desktop::daemon::adopted_base_url;
  // An IPv6 address needs brackets so that its colons are not read as the port separator.
  EXPECT_EQ(adopted_base_url({"::1", 27100}), "http://[::1]:27100");
  EXPECT_EQ(adopted_base_url({"127.0.0.1", 27100}), "http://127.0.0.1:27100");
  EXPECT_EQ(adopted_base_url({"127.0.0.1", 1}), "http://127.0.0.1:1");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An address off loopback or a port of 0 breaks a precondition and ends the process, so callers
  // must rule out both beforehand.
  EXPECT_DEATH((void)adopted_base_url({"10.0.0.1", 27100}), "");
  EXPECT_DEATH((void)adopted_base_url({"127.0.0.1", 0}), "");
}

}  // namespace
