/*
 * Builds runtime homes in many shapes on disk and checks how the inspection judges them, then how
 * repair, recheck and descriptor reading use its result. The fixture points XDG_DATA_HOME at a
 * temporary folder, so the default home is <data>/Vorn; inspect() passes that as candidate 0 and
 * the requested path as candidate 1. An inspection is a snapshot: its candidates refer by index to
 * tracked objects, and the later steps compare the disk with it. Results are turned into text, so
 * a failed check shows the diagnostics.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "home/home_inspection.hpp"
#include "home/repair.hpp"
#include "home/runtime_home.hpp"
#include "payload_fixture.hpp"
#include "runtime_error/diagnostics.hpp"
#include "scoped_env.hpp"
#include "temp_folder.hpp"

namespace fs = std::filesystem;
using namespace vorn;

namespace {

// Made on first use and then shared by the whole test program. The fixture publishes its public
// half, and the payload in the repair test is built with the same key.
const MinisignKey& release_key() {
  static const MinisignKey key;
  return key;
}

// lstat reports on a symlink itself rather than its target. A missing path gives 0, which matches
// none of the modes expected below.
mode_t candidate_mode(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Drops the value and keeps "ok" or the formatted error, so results of different types compare
// with one expected string.
template <class T>
std::string outcome(const runtime::IoResult<T>& result) {
  return result ? "ok" : runtime::format_diagnostics(result.error());
}

// This text carries no reason, so a case that expects it proves a refusal but not which rule
// caused it.
constexpr const char* kRefusal = "class=runtime.unknown kind=PermissionDenied";

// A folder made by hand: the shape mkdir gives under the usual umask.
fs::path hand_made(const fs::path& path) {
  // Parents that are missing get made too, but the chmod below reaches just the last level. That
  // is why the cases call this again on the home after making its subfolders; on an existing
  // folder the call merely sets the mode.
  fs::create_directories(path);
  ::chmod(path.c_str(), 0755);
  return path;
}

// A private home made by the runtime.
fs::path private_home(const fs::path& path) {
  // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(home::create_runtime_home(path.string()));
  return path;
}

// Homes below a test data home, whose default runtime home is <data>/Vorn.
class HomeCandidates : public ::testing::Test {
 protected:
  // The key was already generated when key_ was built, as members are constructed before SetUp;
  // this stops the test if that failed.
  void SetUp() override { ASSERT_TRUE(release_key().ok()); }

  [[nodiscard]] fs::path default_home() const { return data_.path() / "Vorn"; }

  runtime::IoResult<home::HomeInspection> inspect(const fs::path& requested) const {
    return home::inspect_home_candidates(home::default_runtime_home().value(), requested.string());
  }

  // Must come before xdg_, whose initializer reads its path.
  TempFolder data_;
  ScopedEnv xdg_{"XDG_DATA_HOME", data_.path().c_str()};
  ScopedEnv key_{"VORN_TEST_RUNTIME_RELEASE_KEY", release_key().public_key().c_str()};
};

}  // namespace

TEST_F(HomeCandidates, AcceptsOnlyPrivateFreshOrInUseHomes) {
  // make builds the folders under a fresh top, or at the default home, and returns the path to
  // request. expected is compared with the whole outcome text, so a changed reason fails the case
  // too.
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& top, const fs::path& default_home)> make;
    std::string expected;
  };
  const Case cases[] = {
      {"absent requested home", [](const fs::path& top, const fs::path&) { return top / "new"; }, "ok"},
      {"hand-made home holding logs and an empty local",
       [](const fs::path& top, const fs::path&) {
         // A home at 0755 is accepted while it holds nothing but empty folders the runtime knows;
         // the cases after this one add a file to such a home.
         hand_made(top / "made" / "logs");
         hand_made(top / "made" / "local");
         return hand_made(top / "made");
       },
       "ok"},
      {"hand-made home holding notes.txt",
       [](const fs::path& top, const fs::path&) {
         hand_made(top / "docs");
         write_text(top / "docs" / "notes.txt", "mine");
         return top / "docs";
       },
       kRefusal},
      {"hand-made data home in use",
       [](const fs::path& top, const fs::path&) {
         hand_made(top / "used" / "profiles");
         // Here the database is what shows the home to be in use. It is private at 0600; at 0644,
         // two cases further on, the home is refused.
         write_text(top / "used" / "vorn.db", "db");
         ::chmod((top / "used" / "vorn.db").c_str(), 0600);
         return top / "used";
       },
       "ok"},
      {"hand-made home whose vorn.db others may read",
       [](const fs::path& top, const fs::path&) {
         hand_made(top / "shared");
         write_text(top / "shared" / "vorn.db", "db");
         ::chmod((top / "shared" / "vorn.db").c_str(), 0644);
         return top / "shared";
       },
       kRefusal},
      {"hand-made home whose local holds a file",
       [](const fs::path& top, const fs::path&) {
         hand_made(top / "busy" / "local");
         // The exception made for a hand-made home needs an empty local, so this one file is
         // enough for a refusal.
         write_text(top / "busy" / "local" / "runtime.json", "{}");
         return hand_made(top / "busy");
       },
       kRefusal},
      {"the default home's local folder, needing a repair",
       [](const fs::path&, const fs::path& d) {
         private_home(d);
         ::chmod((d / "local").c_str(), 0755);
         return d / "local";
       },
       kRefusal},
      {"a folder above the default home, not private",
       [](const fs::path&, const fs::path& d) {
         ::chmod(d.parent_path().c_str(), 0755);
         // This is the fixture's own data folder. The loop puts its mode back to 0700 afterwards,
         // or the cases that follow would run below a loosened parent.
         return d.parent_path();
       },
       kRefusal},
      {"a private home inside the private default home",
       [](const fs::path&, const fs::path& d) { return private_home(private_home(d) / "inner"); }, "ok"},
      {"a symlink above the home",
       [](const fs::path& top, const fs::path&) {
         // The home itself is a real folder and just the level above it is a link, so a check of
         // the last path component alone would miss it.
         fs::create_directories(top / "real" / "home");
         fs::create_directory_symlink(top / "real", top / "link");
         return top / "link" / "home";
       },
       "class=runtime.path_redirected reason=reparse_point kind=PermissionDenied"},
      {"a file where a level should be",
       [](const fs::path& top, const fs::path&) {
         write_text(top / "file", "x");
         return top / "file" / "home";
       },
       "class=runtime.home_unprotected reason=wrong_object_type kind=PermissionDenied"},
      {"a 0775 home of group 12345",
       [](const fs::path& top, const fs::path&) {
         // The owner argument of -1 leaves the owner as it is. Mode 0775 then gives group 12345
         // write access, which the 0755 homes accepted above do not give.
         fs::create_directories(top / "group");
         (void)::chown((top / "group").c_str(), static_cast<uid_t>(-1), 12345);
         ::chmod((top / "group").c_str(), 0775);
         return top / "group";
       },
       kRefusal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder top;
    // Some cases create the default home, so it is cleared here to keep one case from deciding the
    // next.
    fs::remove_all(default_home());
    const fs::path requested = c.make(top.path(), default_home());
    EXPECT_EQ(outcome(inspect(requested)), c.expected);
    ::chmod(data_.path().c_str(), 0700);
  }
}

TEST_F(HomeCandidates, RepairsAMarkedHandMadeHome) {
  TempFolder top;
  PayloadFixture payload(release_key(), VORN_DAEMON_TEST_PROGRAM);
  const auto installed = installed_files::verify_installed_runtime_for_setup(payload.path().string());
  ASSERT_TRUE(installed) << outcome(installed);
  // Gives the hand-made shape that the inspection accepts: home and local both at 0755, with
  // nothing but empty folders inside.
  const auto make = [&](const char* name) {
    hand_made(top.path() / name / "logs");
    hand_made(top.path() / name / "local");
    return hand_made(top.path() / name);
  };
  {
    SCOPED_TRACE("repaired");
    const fs::path requested = make("made");
    // Not const, because the repair updates the inspection as well as the disk.
    auto inspection = inspect(requested);
    ASSERT_TRUE(inspection) << outcome(inspection);
    // Index 1 is the requested home. This is a reference into the inspection, so it is read again
    // after the repair.
    const auto& candidate = inspection->candidates.at(1);
    EXPECT_TRUE(candidate.needs_repair);
    EXPECT_TRUE(candidate.keep_fresh);
    // home and local are optional indexes into objects. Both folders were made at 0755, so both
    // carry the flag.
    EXPECT_TRUE(inspection->objects[candidate.home.value()].repair);
    EXPECT_TRUE(inspection->objects[candidate.local.value()].repair);
    ASSERT_EQ(outcome(home::repair_flagged_objects(*inspection, *installed)), "ok");
    EXPECT_EQ(candidate_mode(requested), 0700u);
    EXPECT_EQ(candidate_mode(requested / "local"), 0700u);
    EXPECT_FALSE(inspection->objects[candidate.home.value()].repair);
    // The modes went from 0755 to 0700, yet the recheck passes: the repair has to record the new
    // state in the inspection, otherwise its own change would count as foreign.
    EXPECT_TRUE(home::recheck_home_inspection(*inspection));
    // Nothing is read from a home that needed a repair.
    EXPECT_EQ(home::read_local_runtime_descriptor(*inspection, 1).value(), std::nullopt);
  }
  {
    SCOPED_TRACE("a file added before the repair");
    const fs::path requested = make("grown");
    auto inspection = inspect(requested);
    ASSERT_TRUE(inspection) << outcome(inspection);
    // The inspection has already accepted the home as empty, so the repair must look at the disk
    // again before it changes a mode.
    write_text(requested / "notes.txt", "x");
    EXPECT_EQ(outcome(home::repair_flagged_objects(*inspection, *installed)), kRefusal);
    // Still 0755: the refusal came before the home was touched.
    EXPECT_EQ(candidate_mode(requested), 0755u);
  }
}

TEST_F(HomeCandidates, RecheckSeesEveryChange) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& requested)> change;
  };
  // The first case puts a new private home at the same path, so comparing path and mode is not
  // enough; the folder's identity counts. The second works because the home starts without a
  // local, and that absence is part of the snapshot.
  const Case cases[] = {
      {"the home replaced by another folder",
       [](const fs::path& r) {
         fs::rename(r, r.parent_path() / "moved");
         private_home(r);
       }},
      {"an absent local created", [](const fs::path& r) { fs::create_directory(r / "local"); }},
      {"the home's mode changed", [](const fs::path& r) { ::chmod(r.c_str(), 0711); }},
      {"a level above the home changed owner group",
       [](const fs::path& r) { (void)::chown(r.parent_path().c_str(), static_cast<uid_t>(-1), 12345); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder top;
    const fs::path requested = top.path() / "home";
    fs::create_directory(requested);
    ::chmod(requested.c_str(), 0700);
    const auto inspection = inspect(requested);
    ASSERT_TRUE(inspection) << outcome(inspection);
    // Passing once before the change ties the refusal below to the change itself.
    EXPECT_TRUE(home::recheck_home_inspection(*inspection));
    c.change(requested);
    EXPECT_EQ(outcome(home::recheck_home_inspection(*inspection)), kRefusal);
  }
}

namespace {

// The paths of the tracked object that is the default home.
std::vector<std::string> default_home_paths(const home::HomeInspection& inspection) {
  // The candidate holds an index, not the object. Two candidates with the same index share one
  // object, which lists the paths it was reached by.
  return inspection.objects.at(inspection.candidates.at(0).home.value()).paths;
}

}  // namespace

TEST_F(HomeCandidates, OneHomeByTwoPathsIsOneObject) {
  private_home(default_home());
  {
    const auto inspection = inspect(default_home());
    ASSERT_TRUE(inspection) << outcome(inspection);
    // Equal indexes mean one tracked object. The same path requested twice is listed once.
    EXPECT_EQ(inspection->candidates[1].home, inspection->candidates[0].home);
    EXPECT_EQ(default_home_paths(*inspection), std::vector<std::string>{default_home().string()});
  }
  // Another path to the same folder needs a bind mount: made in a child with a
  // mount namespace of its own, so nothing of it outlives the child.
  TempFolder top;
  const fs::path other = top.path() / "other";
  fs::create_directory(other);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit on each branch, so it never runs the TempFolder destructors or
  // returns into the test runner. Its status is the result: 0 for a match, 1 for a mismatch, 2
  // when the mounts cannot be set up.
  if (child == 0) {
    // The order matters: first a namespace of its own, then private propagation for every mount
    // below "/", then the bind mount. Without the middle step the mount could spread back to the
    // parent's namespace.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(default_home().c_str(), other.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(2);
    }
    const auto inspection = inspect(other);
    const bool two_paths = inspection && inspection->candidates[1].home == inspection->candidates[0].home &&
                           default_home_paths(*inspection) ==
                               std::vector<std::string>{default_home().string(), other.string()};
    ::_exit(two_paths ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Status 2 means the system did not allow the setup, which says nothing about the inspection, so
  // the test is skipped rather than failed.
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no mount namespace for a bind mount";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(HomeCandidates, ReadsTheLocalRuntimeDescriptor) {
  const fs::path d = private_home(default_home());
  // Inspects afresh on each call, since the file changes between calls. An error from either step,
  // an absent file ("none") and the content all come back as one string.
  const auto read = [&]() -> std::string {
    const auto inspection = inspect(d);
    if (!inspection) return outcome(inspection);
    const auto bytes = home::read_local_runtime_descriptor(*inspection, 0);
    if (!bytes) return outcome(bytes);
    return *bytes ? std::string((*bytes)->view()) : "none";
  };
  EXPECT_EQ(read(), "none");
  write_text(d / "local" / "runtime.json", "{\"schema\":1}");
  ::chmod((d / "local" / "runtime.json").c_str(), 0600);
  EXPECT_EQ(read(), "{\"schema\":1}");
  ::chmod((d / "local" / "runtime.json").c_str(), 0644);
  // Others may now read the file, so its content must not come back; whether that shows as an
  // error or as "none" is left open.
  EXPECT_NE(read(), "{\"schema\":1}");
}
