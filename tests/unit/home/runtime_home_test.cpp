/*
 * Runs the runtime home functions against real folders and files in temporary directories. The
 * tests go from the default path, taken from environment variables, to creating a home and
 * tightening its modes, then to checking single targets inside it, and last to the warning of the
 * permission migration. Failures are mostly compared as whole diagnostics text, so a changed
 * class, reason or kind fails a test just as an unexpected success does. Creating a home returns a
 * held folder, and the calls for the cloud and device folders and for the migration take that
 * result, so creation has to come first.
 */
#include "home/runtime_home.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "runtime_error/diagnostics.hpp"
#include "scoped_env.hpp"
#include "temp_folder.hpp"

namespace fs = std::filesystem;
using namespace vorn;

namespace {

// Uses lstat, so a symlink reports its own mode and not that of its target. A failed call gives 0,
// which matches none of the modes expected here, and the 07777 mask keeps the setuid, setgid and
// sticky bits, so a stray one also breaks a comparison with 0700.
mode_t home_mode(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The code, detail and reason of a failure; "ok" on success.
std::string outcome(const runtime::IoResult<protection::HeldFolder>& result) {
  return result ? "ok" : runtime::format_diagnostics(result.error());
}

}  // namespace

TEST(RuntimeHome, DefaultFollowsTheDataHome) {
  TempFolder folder;
  {
    ScopedEnv xdg("XDG_DATA_HOME", folder.path().c_str());
    EXPECT_EQ(home::default_runtime_home().value(), (folder.path() / "Vorn").string());
  }
  {
    // The desktop's data home rule: Unicode white space trimmed off.
    ScopedEnv xdg("XDG_DATA_HOME", ("\u3000 " + folder.path().string() + "\t").c_str());
    EXPECT_EQ(home::default_runtime_home().value(), (folder.path() / "Vorn").string());
  }
  // Each value is passed over in favour of HOME: a path that is not absolute, bytes that are not
  // valid UTF-8, and a value that is empty once trimmed.
  for (const char* ignored : {"relative", "\xc0\xaf", "  "}) {
    ScopedEnv xdg("XDG_DATA_HOME", ignored);
    ScopedEnv user("HOME", "/home/someone");
    EXPECT_EQ(home::default_runtime_home().value(), "/home/someone/.local/share/Vorn");
  }
  {
    // An empty HOME counts as missing, so the search goes on to USERPROFILE, and the same
    // .local/share/Vorn tail is appended there.
    ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    ScopedEnv user("HOME", "");
    ScopedEnv profile("USERPROFILE", "/profile");
    EXPECT_EQ(home::default_runtime_home().value(), "/profile/.local/share/Vorn");
  }
  // USERPROFILE is cleared as well, so no fallback can hide the refusal of HOME. The cast gives
  // the null entry the same type as the string entries, without which the list's element type
  // could not be deduced.
  for (const char* bad : {"/home//someone", "/home/../x", static_cast<const char*>(nullptr)}) {
    ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    ScopedEnv profile("USERPROFILE", nullptr);
    ScopedEnv user("HOME", bad);
    const auto home = home::default_runtime_home();
    // Streaming a null char pointer is not valid, so the unset case prints a word instead.
    ASSERT_FALSE(home) << (bad ? bad : "unset");
    EXPECT_TRUE(runtime::is_generic_refusal(home.error()));
  }
}

TEST(RuntimeHome, CreatesAndProtectsHomes) {
  TempFolder folder;
  ScopedEnv xdg("XDG_DATA_HOME", folder.path().c_str());
  const fs::path fresh = home::default_runtime_home().value();
  {
    SCOPED_TRACE("fresh default home");
    const auto held = home::create_runtime_home(fresh.string());
    ASSERT_TRUE(held) << outcome(held);
    // The held folder is the "local" level, while `home` keeps the path of its parent as it was
    // passed in.
    EXPECT_EQ(held->leaf, "local");
    EXPECT_EQ(held->home, fresh.string());
    home::create_cloud_and_device_folders(*held);
    for (const auto& p : {fresh, fresh / "local", fresh / "cloud", fresh / "device"}) EXPECT_EQ(home_mode(p), 0700u) << p;
    // Opening it again changes nothing.
    EXPECT_TRUE(home::create_runtime_home(fresh.string()));
  }
  {
    SCOPED_TRACE("hand-made 0755 home with a 0755 local");
    const fs::path made = folder.path() / "made";
    fs::create_directories(made / "local");
    ::chmod(made.c_str(), 0755);
    ::chmod((made / "local").c_str(), 0755);
    // A home that others can only read is repaired and not refused: both levels go from 0755 to
    // 0700. The 0775 case below, where the group can write, is refused.
    const auto held = home::create_runtime_home(made.string());
    ASSERT_TRUE(held) << outcome(held);
    EXPECT_EQ(home_mode(made), 0700u);
    EXPECT_EQ(home_mode(made / "local"), 0700u);
  }
  // `make` builds its layout under the empty folder it is given and returns the home path to try,
  // which need not exist yet.
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> make;
    std::string expected;
  };
  const Case cases[] = {
      {"symlink above the home",
       [](const fs::path& top) {
         // The link sits one level above the home, and the home itself does not exist, so the
         // refusal must come from checking the ancestors.
         fs::create_directories(top / "real");
         fs::create_directory_symlink(top / "real", top / "link");
         return top / "link" / "home";
       },
       "class=runtime.path_redirected reason=reparse_point kind=PermissionDenied"},
      {"file where a level should be",
       [](const fs::path& top) {
         write_text(top / "file", "x");
         return top / "file" / "home";
       },
       "class=runtime.home_unprotected reason=wrong_object_type kind=PermissionDenied"},
      {"0775 home with group 12345",
       [](const fs::path& top) {
         // A uid of -1 leaves the owner unchanged. The chown result is dropped because an ordinary
         // user may not assign group 12345; the same refusal is expected whether or not the group
         // changed, as the mode is group-writable either way.
         fs::create_directories(top / "group");
         (void)::chown((top / "group").c_str(), static_cast<uid_t>(-1), 12345);
         ::chmod((top / "group").c_str(), 0775);
         return top / "group";
       },
       "class=runtime.home_unprotected reason=foreign_ace kind=PermissionDenied"},
      {"local a symlink",
       [](const fs::path& top) {
         // The home gets 0700 so that the link in place of "local" is the only thing left to
         // refuse. This refusal carries no reason, unlike the link above the home.
         fs::create_directories(top / "linked" / "elsewhere");
         ::chmod((top / "linked").c_str(), 0700);
         fs::create_directory_symlink(top / "linked" / "elsewhere", top / "linked" / "local");
         return top / "linked";
       },
       "class=runtime.unknown kind=PermissionDenied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps one layout from affecting the next.
    TempFolder top;
    const auto home = c.make(top.path());
    EXPECT_EQ(outcome(home::create_runtime_home(home.string())), c.expected);
  }
}

TEST(RuntimeHome, WalkPrivateHome) {
  TempFolder folder;
  const fs::path home = folder.path() / "Vorn";
  fs::create_directories(home / "cloud" / "sub");
  // Sets the modes explicitly, since the umask decides what create_directories leaves. With each
  // existing level private, the results in the table depend on the path text alone.
  for (const auto& p : {folder.path(), home, home / "cloud", home / "cloud" / "sub"}) ::chmod(p.c_str(), 0700);
  write_text(home / "cloud" / "sub" / "a.json", "{}");
  ::chmod((home / "cloud" / "sub" / "a.json").c_str(), 0600);
  write_text(home / "vornd.token", "t");
  ::chmod((home / "vornd.token").c_str(), 0600);
  const std::string h = home.string();
  // The check=call.arguments part marks a refusal of the path as given; the refusals further down,
  // caused by what is on disk, do not have it.
  constexpr const char* kRefused = "check=call.arguments class=runtime.unknown kind=PermissionDenied";
  struct Case {
    std::string home, target;
    std::string expected;
  };
  // Turns the ending "Vorn" into "VorN", so the target differs from the home in the case of one
  // letter and must not count as being inside it.
  std::string upper = h;
  upper.back() = 'N';
  // A target has to name something below a known folder or a known file: the bare "/cloud" and the
  // home itself are refused, as are "..", a trailing dot and a colon. Slashes at the end of the
  // home are tolerated. Entries that do not exist pass, as "/device/x" does here because the
  // device folder is only made after the loop.
  const Case cases[] = {
      {h, h + "/cloud", kRefused},
      {h, h + "/master.key/x", kRefused},
      {h, h + "/cloud/../vornd.token", kRefused},
      {h, h + "/cloud/sub.", kRefused},
      {h, h + "/cloud/a:b", kRefused},
      {h, h + "/VORND.TOKEN", kRefused},
      {h, upper + "/vornd.token", kRefused},
      {h, h + "/cloud\\sub/a.json", kRefused},  // a backslash is part of a name: no such kind
      {h, h + "/other/x", kRefused},
      {h, h, kRefused},
      {h + "/", h + "/vornd.token", "ok"},
      {h + "//", h + "/cloud/sub/a.json", "ok"},
      {h, h + "/device/x", "ok"},
      {h, h + "/cloud/missing/x", "ok"},
  };
  const auto outcome_of = [](const runtime::IoResult<void>& r) {
    return r ? std::string("ok") : runtime::format_diagnostics(r.error());
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome_of(home::walk_private_home(c.home, c.target)), c.expected) << c.target;
  }
  // The target that passed while missing is now tried as a real file, first with a mode that is
  // too open and then with a second name.
  fs::create_directories(home / "device");
  ::chmod((home / "device").c_str(), 0700);
  write_text(home / "device" / "x", "x");
  ::chmod((home / "device" / "x").c_str(), 0644);
  EXPECT_EQ(outcome_of(home::walk_private_home(h, h + "/device/x")),
            "class=runtime.home_unprotected reason=foreign_ace kind=PermissionDenied");
  ::chmod((home / "device" / "x").c_str(), 0600);
  // The mode is back to 0600 by now, so the link count of two is the only cause left for the
  // refusal.
  fs::create_hard_link(home / "device" / "x", home / "device" / "y");
  EXPECT_EQ(outcome_of(home::walk_private_home(h, h + "/device/x")),
            "class=runtime.path_redirected reason=hard_links kind=PermissionDenied");
}

namespace {

// What `run` writes to standard error.
std::string standard_error_of(const std::function<void()>& run) {
  TempFolder folder;
  const auto file = folder.path() / "stderr";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Text already buffered must reach the real standard error before descriptor 2 is redirected, or
  // it would end up in the captured file.
  std::fflush(stderr);
  // Keeps a second descriptor for the real standard error, from which descriptor 2 is restored
  // after the run.
  const int saved = ::dup(2);
  ::dup2(fd, 2);
  run();
  // Flushes while descriptor 2 still points at the file; after the restore, buffered text would go
  // to the real stream and be missing from the result.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fd);
  return read_text(file);
}

}  // namespace

TEST(RuntimeHome, MigrationWarnsOnlyOnFailure) {
  TempFolder folder;
  const fs::path home = folder.path() / "Vorn";
  const auto held = home::create_runtime_home(home.string());
  ASSERT_TRUE(held) << outcome(held);
  // A freshly created home is already private, so the migration has nothing to report.
  EXPECT_EQ(standard_error_of([&] { home::migrate_data_folder_permissions(*held); }), "");
  ::chmod(home.c_str(), 0755);
  EXPECT_EQ(standard_error_of([&] { home::migrate_data_folder_permissions(*held); }),
            "vorn: could not migrate the data folder permissions: class=runtime.unknown kind=PermissionDenied\n");
  // The migration reports the open mode but does not tighten it, unlike create_runtime_home, which
  // turns 0755 into 0700.
  EXPECT_EQ(home_mode(home), 0755u);
}
