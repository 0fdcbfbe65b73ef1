/*
 * Runs the whole change of data folder on real files under the temporary directory, with a fake in
 * place of the daemon. A test passes a path and a move flag through run(), then checks the JSON
 * answer, the recorded daemon calls, the home in use, the setting read back from disk or the
 * files. The services and the fake share one home object, so the path in a recorded start tells
 * which home was in force at that moment. The copy fault is set outside the fixture's own members,
 * so TearDown has to clear it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "lib/commands_shell.hpp"
#include "lib/data_dir.hpp"
#include "lib/not_managed_daemon.hpp"
#include "settings/store.hpp"

namespace vorn::desktop {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Daemon supervision as change_data_dir sees it: records what it was asked to do
// and on which data home.
class FakeDaemon final : public DaemonControl {
 public:
  explicit FakeDaemon(std::shared_ptr<SupervisedHome> home) : home_(std::move(home)) {}

  // The guard holds a null pointer, yet shared_ptr still runs its deleter when the last owner lets
  // go, so "unlock" marks the real end of the locked section. The deleter captures this, so the
  // fake must outlive the guard.
  asio::awaitable<std::shared_ptr<void>> lock_operations() override {
    calls.push_back("lock");
    co_return std::shared_ptr<void>(nullptr, [this](void*) { calls.push_back("unlock"); });
  }
  Ownership ownership() override { return owned; }
  // stop() returns nothing, so a failed stop shows through ownership(): with stop_works false the
  // call is recorded but tracks_child keeps its value.
  asio::awaitable<void> stop() override {
    calls.push_back("stop");
    if (stop_works) owned.tracks_child = false;
    co_return;
  }
  // Reads the path at call time, so the entry shows whether the home was switched before the
  // start.
  asio::awaitable<JsonText> start() override {
    calls.push_back("start " + home_->get().path.string());
    owned.tracks_child = true;
    co_return JsonText{R"({"state":"running","code":null})"};
  }
  asio::awaitable<JsonText> restart() override { co_return JsonText{"{}"}; }
  DaemonSummary summary() override { return {"Running", std::nullopt}; }

  Ownership owned{true, true, false};
  bool stop_works = true;
  std::vector<std::string> calls;

 private:
  std::shared_ptr<SupervisedHome> home_;
};

class ChangeDataDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of one another's folders.
    root_ = fs::temp_directory_path() / ("vorn-change-dir-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    old_ = root_ / "old";
    fs::create_directories(old_ / "profiles" / "p1");
    fs::create_directories(old_ / "logs");
    write(old_ / "vorn.db", "database");
    write(old_ / "vorn.db-wal", "committed");
    write(old_ / "vorn.db-shm", "index");
    write(old_ / "vornd.pid", "{}");
    write(old_ / "profiles" / "p1" / "cookies", "cookies");
    write(old_ / "profiles" / "p1" / "storage", "storage");
    write(old_ / "logs" / "desktop.log", "log");

    services_ = std::make_shared<ShellServices>();
    services_->home = std::make_shared<SupervisedHome>(daemon::DataHome{old_, daemon::DataDirSource::Default});
    daemon_ = std::make_shared<FakeDaemon>(services_->home);
    services_->daemon = daemon_;
    settings_path_ = root_ / "config" / "settings.json";
    // Neither the file nor its config folder exists yet, so no data folder is saved at the start.
    services_->settings = settings::SettingsStore::load(settings_path_);
    services_->blocking = pool_.get_executor();
  }
  // Joining the pool before deleting root_ lets blocking work finish while its files still exist.
  void TearDown() override {
    inject_copy_fault_after(std::nullopt);
    pool_.join();
    fs::remove_all(root_);
  }

  static void write(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }
  // A missing file reads as empty text, so a match with non-empty text also proves that the file
  // is there.
  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    if (in) out << in.rdbuf();
    return out.str();
  }

  // io.run() returns once the coroutine has completed, so get() does not wait; an exception from
  // the coroutine is rethrown there.
  EncodedAnswer run(const std::string& new_dir, bool move_data) {
    asio::io_context io;
    auto future = asio::co_spawn(io, change_data_dir(services_, new_dir, move_data), asio::use_future);
    io.run();
    return encode_answer(future.get());
  }

  // Loads a second store from the file, so the result is what a new start would find, not what
  // services_->settings holds in memory.
  std::optional<std::string> saved_data_dir() {
    return settings::SettingsStore::load(settings_path_)->snapshot().data_dir;
  }

  // The state a refused or failed move must leave: the old home in use, untouched,
  // the setting unchanged, and a daemon running there.
  void expect_old_home_in_use() {
    EXPECT_EQ(services_->home->get().path, old_);
    EXPECT_EQ(read(old_ / "vorn.db-wal"), "committed");
    EXPECT_EQ(read(old_ / "profiles" / "p1" / "cookies"), "cookies");
    EXPECT_EQ(saved_data_dir(), std::nullopt);
    // True both when the daemon was left running and when it was stopped and started again; the
    // recorded calls tell these apart.
    EXPECT_TRUE(daemon_->owned.tracks_child);
  }

  asio::thread_pool pool_{2};
  fs::path root_;
  fs::path old_;
  fs::path settings_path_;
  std::shared_ptr<ShellServices> services_;
  std::shared_ptr<FakeDaemon> daemon_;
};

TEST_F(ChangeDataDir, moves_the_data_switches_the_home_and_saves_the_setting) {
  const fs::path target = root_ / "new home";
  // The outer spaces must be trimmed while the one inside "new home" is kept.
  auto answer = run("  " + target.string() + "  ", true);
  ASSERT_TRUE(answer.ok) << answer.json;
  // The platform default differs between machines, so it is computed here and written as JSON
  // text, which also adds its quotes.
  EXPECT_EQ(answer.json, R"({"home":{"path":")" + target.string() + R"(","source":"setting","platform_default":)" +
                             json::to_compact_text(json::JsonValue(
                                 daemon::platform_data_home(daemon::data_home_inputs(std::nullopt))->string())) +
                             R"(,"logs_path":")" + (target / "logs").string() +
                             R"("},"daemon":{"state":"running","code":null}})");
  // The start names the target, so the home is switched after the stop and before the start, all
  // under the lock.
  EXPECT_EQ(daemon_->calls, (std::vector<std::string>{"lock", "stop", "start " + target.string(), "unlock"}));
  EXPECT_EQ(services_->home->get(), (daemon::DataHome{target, daemon::DataDirSource::Setting}));
  EXPECT_EQ(saved_data_dir(), target.string());
  EXPECT_EQ(read(target / "vorn.db"), "database");
  EXPECT_EQ(read(target / "vorn.db-wal"), "committed");
  EXPECT_EQ(read(target / "profiles" / "p1" / "storage"), "storage");
  EXPECT_FALSE(fs::exists(target / "vorn.db-shm"));
  EXPECT_FALSE(fs::exists(target / "vornd.pid"));
  EXPECT_FALSE(fs::exists(target / "logs"));
  EXPECT_EQ(read(old_ / "vorn.db"), "database") << "the old home keeps its data";
}

TEST_F(ChangeDataDir, checks_switches_to_and_saves_the_canonical_form_of_the_folder) {
  const std::string r = root_.string();
  const std::pair<std::string, fs::path> forms[] = {
      {r + "/n1/", root_ / "n1"},
      {r + "/./n2", root_ / "n2"},
      {r + "/x//n3", root_ / "x" / "n3"},
      {r + "/a/../n4", root_ / "n4"},
  };
  // Home and setting carry over between rounds: the second one moves from n1 to n2, and the last
  // leaves n4 in use for the check after the loop.
  for (const auto& [written, canonical] : forms) {
    daemon_->calls.clear();
    auto answer = run(written, false);
    ASSERT_TRUE(answer.ok) << written << ": " << answer.json;
    // The closing quote belongs to the prefix, so a trailing slash left on the path would fail.
    EXPECT_TRUE(answer.json.starts_with(R"({"home":{"path":")" + canonical.string() + "\"")) << answer.json;
    EXPECT_EQ(daemon_->calls, (std::vector<std::string>{"lock", "stop", "start " + canonical.string(), "unlock"}));
    // native() compares the exact text; as path objects, "x//n3" and "x/n3" would be equal.
    EXPECT_EQ(services_->home->get().path.native(), canonical.native()) << written;
    EXPECT_EQ(saved_data_dir(), canonical.string()) << written;
  }
  // The same folder in another form is the data folder already.
  auto same = run(r + "/n4/./", false);
  EXPECT_EQ(same.json, R"("that is already the data folder")");
}

TEST_F(ChangeDataDir, refuses_a_destination_inside_the_source_even_through_a_link) {
  fs::create_directory_symlink(old_, root_ / "alias");
  // The first path is inside as written; the second shares no such prefix with old_ and is caught
  // only once the link is resolved.
  for (const fs::path& inside : {old_ / "moved", root_ / "alias" / "moved"}) {
    auto answer = run(inside.string(), true);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, R"("the new data folder cannot be inside the current one")") << inside;
    EXPECT_FALSE(fs::exists(old_ / "moved"));
  }
  // Even "lock" is absent, so the refusal comes before the lock is taken.
  EXPECT_TRUE(daemon_->calls.empty()) << "nothing was stopped";
  expect_old_home_in_use();
}

TEST_F(ChangeDataDir, restarts_on_the_old_home_after_a_copy_failure_part_way) {
  inject_copy_fault_after(2);
  const fs::path target = root_ / "new";
  auto answer = run(target.string(), true);
  EXPECT_FALSE(answer.ok);
  // Directory order is unspecified, so the file that fails is not known and just the two ends of
  // the message are checked.
  EXPECT_TRUE(answer.json.starts_with(R"("cannot copy )")) << answer.json;
  EXPECT_TRUE(answer.json.ends_with(R"x(: Input/output error (os error 5)")x")) << answer.json;
  EXPECT_EQ(daemon_->calls, (std::vector<std::string>{"lock", "stop", "start " + old_.string(), "unlock"}));
  expect_old_home_in_use();
  // The next attempt is not blocked by the half-filled folder's leftovers: it names
  // a new, empty folder and succeeds.
  inject_copy_fault_after(std::nullopt);
  auto retry = run((root_ / "second").string(), true);
  ASSERT_TRUE(retry.ok) << retry.json;
  EXPECT_EQ(read(root_ / "second" / "vorn.db-wal"), "committed");
}

TEST_F(ChangeDataDir, keeps_the_old_home_when_the_setting_cannot_be_saved) {
  // The settings folder cannot be made: a file holds its name.
  fs::create_directories(root_);
  write(root_ / "config", "not a folder");
  const fs::path target = root_ / "new";
  auto answer = run(target.string(), true);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, "\"cannot write " + settings_path_.string() + ": File exists (os error 17)\"");
  // A home that the next start would not find again is never switched to.
  EXPECT_EQ(daemon_->calls, (std::vector<std::string>{"lock", "stop", "start " + old_.string(), "unlock"}));
  expect_old_home_in_use();
}

TEST_F(ChangeDataDir, leaves_everything_when_the_daemon_is_not_ours_or_will_not_stop) {
  // Without a tracked child the change is refused, whichever of the other two flags is set.
  daemon_->owned = {false, true, false};
  EXPECT_EQ(run((root_ / "a").string(), true).json,
            R"("the daemon was not started by this app; stop it first, then change the folder")");
  daemon_->owned = {false, false, true};
  EXPECT_EQ(run((root_ / "a").string(), true).json,
            R"("the daemon was not started by this app; stop it first, then change the folder")");
  daemon_->owned = {true, true, false};
  daemon_->stop_works = false;
  EXPECT_EQ(run((root_ / "a").string(), true).json,
            R"("the supervised daemon could not be stopped; the data folder was not changed")");
  // The stop comes before the target is made, so a daemon that keeps running leaves no new folder
  // behind.
  EXPECT_FALSE(fs::exists(root_ / "a"));
  expect_old_home_in_use();
}

TEST_F(ChangeDataDir, refuses_before_anything_when_the_home_comes_from_the_environment) {
  services_->home->set({old_, daemon::DataDirSource::Env});
  // This path would also fail the absolute path check, so the message proves that the environment
  // is checked first.
  EXPECT_EQ(run("not even absolute", true).json,
            R"("VORN_HOME is set in the environment and overrides this setting; unset it first")");
  EXPECT_TRUE(daemon_->calls.empty());
}

TEST_F(ChangeDataDir, moves_one_at_a_time_with_the_daemon_not_managed) {
  services_->daemon = std::make_shared<NotManagedDaemon>();
  const fs::path target = root_ / "same";
  // Both ask for the same empty folder at once: the operation lock lets the second
  // check again after the first has moved there.
  asio::io_context io;
  auto first = asio::co_spawn(io, change_data_dir(services_, target.string(), true), asio::use_future);
  auto second = asio::co_spawn(io, change_data_dir(services_, target.string(), true), asio::use_future);
  io.run();
  std::vector<std::string> answers{encode_answer(first.get()).json, encode_answer(second.get()).json};
  // Either call may win. A quote (0x22) sorts before a brace (0x7b), so the refusal comes first
  // whatever the order of completion.
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers[0], R"("that is already the data folder")");
  EXPECT_TRUE(answers[1].ends_with(R"(,"daemon":{"state":"stopped","managed":false}})")) << answers[1];
  EXPECT_EQ(services_->home->get(), (daemon::DataHome{target, daemon::DataDirSource::Setting}));
  EXPECT_EQ(saved_data_dir(), target.string());
  EXPECT_EQ(read(target / "vorn.db"), "database");
}

TEST_F(ChangeDataDir, creates_an_empty_home_without_moving_data) {
  const fs::path target = root_ / "empty-start";
  auto answer = run(target.string(), false);
  ASSERT_TRUE(answer.ok) << answer.json;
  // is_empty throws on a missing path, so this also proves that the folder was created.
  EXPECT_TRUE(fs::is_empty(target));
  EXPECT_EQ(services_->home->get().path, target);
  EXPECT_EQ(saved_data_dir(), target.string());
}

}  // namespace
}  // namespace vorn::desktop
