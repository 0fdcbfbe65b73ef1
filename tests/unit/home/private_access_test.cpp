/*
 * Exercises the calls that make files and folders private, on real objects in a temporary folder,
 * and checks the outcome with lstat and extended attributes instead of the calls' own reports. The
 * creating calls run with the umask cleared, so the mode seen afterwards is the one they set
 * themselves. The protecting calls work on a handle opened without following links, and they start
 * from an object opened up beforehand. Refusals are paired with a look at what must have stayed
 * untouched.
 */
#include "home/private_access.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "run_tool.hpp"
#include "temp_folder.hpp"

namespace vorn::home {
namespace {

namespace fs = std::filesystem;

// The umask for one test, restored afterwards.
class ScopedUmask {
 public:
  // umask returns the mask it replaces, so this one call both sets the new mask and saves the old
  // one.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

struct Stat {
  mode_t mode;
  uid_t uid;
};

// Uses lstat, so a link is described and not its target. The 07777 mask drops the file type but
// keeps the setuid, setgid and sticky bits, so a leftover 04000 would show up in a comparison with
// 0600.
Stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return {static_cast<mode_t>(st.st_mode & 07777), st.st_uid};
}

// A size of 0 asks only how long the value is, so no buffer is needed. A negative result counts as
// absent, whatever the errno.
bool has_xattr(const fs::path& p, const char* name) { return ::lgetxattr(p.c_str(), name, nullptr, 0) >= 0; }

TEST(PrivateAccess, a_new_folder_is_owner_only_whatever_the_umask) {
  TempFolder temp;
  const ScopedUmask open_mask(0);
  const fs::path made = temp.path() / "home";
  EXPECT_EQ(create_private_folder(made.string()).value(), true);
  EXPECT_EQ(stat_of(made).mode, 0700u);
  EXPECT_EQ(stat_of(made).uid, ::geteuid());

  // Something of that name already there is left as it is.
  const fs::path existing = temp.path() / "existing";
  // The umask is still 0 here, so the folder really gets 0755 and a wrongly applied 0700 would be
  // noticed.
  ASSERT_EQ(::mkdir(existing.c_str(), 0755), 0);
  EXPECT_EQ(create_private_folder(existing.string()).value(), false);
  EXPECT_EQ(stat_of(existing).mode, 0755u);

  // The parent is walked without following links; bad paths are refused.
  ASSERT_EQ(::symlink(made.c_str(), (temp.path() / "link").c_str()), 0);
  // The link leads to a folder that exists, so the creation can fail only because the link is not
  // followed.
  EXPECT_FALSE(create_private_folder((temp.path() / "link" / "inner").string()));
  EXPECT_FALSE(fs::exists(made / "inner"));
  EXPECT_TRUE(runtime::is_generic_refusal(create_private_folder((temp.path() / "a/").string()).error()));
  EXPECT_EQ(create_private_folder((temp.path() / "missing" / "x").string()).error().kind(), runtime::ErrorKind::NotFound);
}

TEST(PrivateAccess, protecting_in_place_leaves_the_owner_alone_and_nobody_else) {
  TempFolder temp;
  const fs::path folder = temp.path() / "folder";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  // mkdir's mode is cut by the umask: under 077 the folder would already be 0700 and the later
  // check would prove nothing.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  // Adds an access entry and a default entry, so that both attributes exist before the call that
  // has to remove them.
  ASSERT_TRUE(run_tool({"setfacl", "-m", "u:12345:rwx,d:u:12345:rwx", folder.string()}));
  ASSERT_TRUE(has_xattr(folder, "system.posix_acl_access"));
  ASSERT_TRUE(has_xattr(folder, "system.posix_acl_default"));

  const auto handle = protection::open_no_follow(folder.string()).value();
  ASSERT_TRUE(set_protected_dacl(handle));
  EXPECT_EQ(stat_of(folder).mode, 0700u);
  EXPECT_FALSE(has_xattr(folder, "system.posix_acl_access"));
  EXPECT_FALSE(has_xattr(folder, "system.posix_acl_default"));

  const fs::path file = temp.path() / "file";
  write_text(file, "x");
  // From 04755 to 0600, the call must drop the setuid bit and the owner's execute bit as well as
  // the rights of others.
  ASSERT_EQ(::chmod(file.c_str(), 04755), 0);
  ASSERT_TRUE(set_protected_dacl(protection::open_no_follow(file.string()).value()));
  EXPECT_EQ(stat_of(file).mode, 0600u);

  // A link is never changed, nor what it points to.
  const fs::path link = temp.path() / "link";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  // Opens the file up again after the earlier call left it at 0600; otherwise a change made
  // through the link could not be seen.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  EXPECT_TRUE(runtime::is_generic_refusal(set_protected_dacl(protection::open_no_follow(link.string()).value()).error()));
  EXPECT_EQ(stat_of(file).mode, 0644u);
}

TEST(PrivateAccess, taking_over_makes_the_current_user_the_owner) {
  // Only a privileged process may give a file away. Past this line the effective user is 0, which
  // is why the owner expected at the end is 0.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file another owner";
  TempFolder temp;
  const fs::path file = temp.path() / "file";
  write_text(file, "x");
  ASSERT_EQ(::chown(file.c_str(), 12345, 12345), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  ASSERT_TRUE(set_private_owner_and_dacl(protection::open_no_follow(file.string()).value()));
  EXPECT_EQ(stat_of(file).uid, 0u);
  EXPECT_EQ(stat_of(file).mode, 0600u);
}

TEST(PrivateAccess, private_files_are_new_and_owner_only) {
  TempFolder temp;
  const ScopedUmask open_mask(0);
  const auto folder = protection::open_no_follow(temp.path().string()).value();
  auto fd = create_private_file(folder, "record.json", O_RDWR);
  ASSERT_TRUE(fd);
  EXPECT_EQ(::write(fd->get(), "x", 1), 1);
  EXPECT_EQ(stat_of(temp.path() / "record.json").mode, 0600u);

  // An existing name, a link included, is never opened.
  EXPECT_EQ(create_private_file(folder, "record.json", O_RDWR).error().kind(), runtime::ErrorKind::AlreadyExists);
  // The link's target does not exist, so an open that followed the link would create "elsewhere"
  // in the folder.
  ASSERT_EQ(::symlink("elsewhere", (temp.path() / "planted").c_str()), 0);
  EXPECT_EQ(create_private_file(folder, "planted", O_RDWR).error().kind(), runtime::ErrorKind::AlreadyExists);
  EXPECT_FALSE(fs::exists(temp.path() / "elsewhere"));
  EXPECT_TRUE(runtime::is_generic_refusal(create_private_file(folder, "../x", O_RDWR).error()));
}

}  // namespace
}  // namespace vorn::home
