// The private-file operations over real folders: modes, refusals of links and
// existing objects, and the exact failure texts.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/private_files.hpp"
#include "platform/scoped_fd.hpp"
#include "file_facts.hpp"
#include "home_test.hpp"
#include "temp_folder.hpp"

namespace fs = std::filesystem;
using namespace vorn::platform;

namespace {

// Runs the private-file operations on real folders and then looks at the disk itself: modes,
// links, contents and access lists, not just the returned result. Refusals are checked from both
// sides, the error text and the objects that must be left as they were. Texts that end in the
// system's own reason are compared by prefix. has_acl asks for the attribute's size without a
// buffer and without following a link, and takes a negative answer as absent.
bool has_acl(const fs::path& path, const char* name) { return ::lgetxattr(path.c_str(), name, nullptr, 0) >= 0; }

class PrivateFiles : public HomeTest {};

TEST_F(PrivateFiles, CreatesTheFolderPrivateAndItsParentsOrdinary) {
  const fs::path folder = at("a/b/store");
  ASSERT_TRUE(create_private_directory(folder));
  EXPECT_EQ(mode_of(folder), 0700U);
  EXPECT_EQ(mode_of(at("a")), 0755U);
  EXPECT_EQ(mode_of(at("a/b")), 0755U);
}

TEST_F(PrivateFiles, ADefaultAclOfTheParentNeverWidensWhatIsCreated) {
  fs::create_directory(at("shared"));
  // A default list is inherited by whatever is created in the folder, so this one would give user
  // 65534 and everyone else full access to new files.
  const std::string grant = "setfacl -d -m u:65534:rwx,g::rwx,o::rwx " + at("shared").string();
  ASSERT_EQ(std::system(grant.c_str()), 0);
  // Makes sure the list is really in place; without it the checks below would pass with nothing to
  // withstand.
  ASSERT_TRUE(has_acl(at("shared"), "system.posix_acl_default"));
  const fs::path folder = at("shared/store");
  ASSERT_TRUE(create_private_directory(folder));
  ASSERT_TRUE(write_private_file(at("shared/file"), bytes_of("x")));
  EXPECT_EQ(mode_of(folder), 0700U);
  EXPECT_EQ(mode_of(at("shared/file")), 0600U);
  // The mode bits do not name the users a list grants access to, so the lists are looked for
  // directly. A default list left on the folder would also pass on to files made in it later.
  for (const fs::path& made : {folder, at("shared/file")}) {
    EXPECT_FALSE(has_acl(made, "system.posix_acl_access")) << made;
    EXPECT_FALSE(has_acl(made, "system.posix_acl_default")) << made;
  }
}

TEST_F(PrivateFiles, LeavesAnExistingFolderOrALinkToOneAsItIs) {
  const fs::path folder = at("open");
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0755);
  ASSERT_TRUE(create_private_directory(folder));
  EXPECT_EQ(mode_of(folder), 0755U);
  fs::create_directory_symlink(folder, at("link"));
  // A link to a folder is good enough here, while sync_private_directory refuses one.
  ASSERT_TRUE(create_private_directory(at("link")));
  EXPECT_TRUE(fs::is_symlink(at("link")));
  EXPECT_EQ(mode_of(folder), 0755U);
}

TEST_F(PrivateFiles, RefusesAFolderBelowAFile) {
  write_text(at("file"), "x");
  // The path runs through a regular file, so no folder can be made there, and the file must
  // survive the attempt.
  const fs::path folder = at("file/store");
  const auto made = create_private_directory(folder);
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().starts_with("cannot create " + folder.string() + ": ")) << made.error();
  EXPECT_EQ(read_text(at("file")), "x");
}

TEST_F(PrivateFiles, WritesANewFileOwnerOnly) {
  for (const std::string& content : {std::string(), std::string("secret bytes")}) {
    // The length makes the names differ, new-0 and new-12, because a second write to an existing
    // name would be refused.
    const fs::path file = at("new-" + std::to_string(content.size()));
    ASSERT_TRUE(write_private_file(file, bytes_of(content)));
    EXPECT_EQ(mode_of(file), 0600U);
    EXPECT_EQ(read_text(file), content);
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
}

TEST_F(PrivateFiles, NeverWritesOverAFileOrThroughALink) {
  write_text(at("old"), "old");
  ::chmod(at("old").c_str(), 0644);
  // The link leads to an existing file, so writing through it would change "old" under another
  // name. The error names the path that was passed, not the link's target.
  fs::create_symlink(at("old"), at("link"));
  for (const char* name : {"old", "link"}) {
    const auto written = write_private_file(at(name), bytes_of("new"));
    ASSERT_FALSE(written) << name;
    EXPECT_TRUE(written.error().starts_with("cannot create " + at(name).string() + ": ")) << written.error();
  }
  EXPECT_EQ(read_text(at("old")), "old");
  EXPECT_EQ(mode_of(at("old")), 0644U);
  EXPECT_EQ(fs::read_symlink(at("link")), at("old"));
}

TEST_F(PrivateFiles, SynchronizesOnlyARealFolder) {
  fs::create_directory(at("folder"));
  fs::create_directory_symlink(at("folder"), at("link"));
  write_text(at("file"), "x");
  EXPECT_TRUE(sync_private_directory(at("folder")));
  for (const char* name : {"link", "file"}) {
    const auto synced = sync_private_directory(at(name));
    ASSERT_FALSE(synced) << name;
    EXPECT_EQ(synced.error(), "cannot synchronize unsafe private directory " + at(name).string());
  }
  // A held folder is flushed through its own handle, a path handle too.
  for (const char* name : {"folder", "link", "file"}) {
    // With O_PATH and O_NOFOLLOW together, open returns a handle to the link itself instead of
    // failing. fsync does not accept an O_PATH handle, so the operation cannot simply flush the
    // one it is given.
    const vorn::platform::ScopedFd held(::open(at(name).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    ASSERT_TRUE(held.valid()) << name;
    const auto synced = sync_private_directory(held.get(), "shown");
    // Success is turned into an empty text, so one comparison covers the folder that passes and
    // the two objects that are refused.
    EXPECT_EQ(synced ? std::string() : synced.error(),
              std::string_view(name) == "folder" ? "" : "cannot synchronize unsafe private directory shown")
        << name;
  }
  const auto missing = sync_private_directory(at("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("cannot open private directory " + at("missing").string() +
                                          " for synchronization: "))
      << missing.error();
}

TEST_F(PrivateFiles, ReplacesOnlyAFileOrNothing) {
  fs::create_directory(at("folder"));
  write_text(at("real"), "real");
  fs::create_symlink(at("real"), at("link"));
  // A bare rename would put the file in place of the link without complaint, so the target has to
  // be checked first. The source must survive a refusal, since it may hold the only copy of the
  // new content.
  for (const char* name : {"folder", "link"}) {
    write_text(at("temp"), "new");
    const auto replaced = replace_private_file(at("temp"), at(name));
    ASSERT_FALSE(replaced) << name;
    EXPECT_EQ(replaced.error(), "cannot replace unsafe private file " + at(name).string());
    EXPECT_EQ(read_text(at("temp")), "new");
  }
  EXPECT_TRUE(fs::is_directory(at("folder")));
  EXPECT_EQ(fs::read_symlink(at("link")), at("real"));
  EXPECT_EQ(read_text(at("real")), "real");

  // The temporary still holds "new" from the last refused round, and is moved, not copied.
  ASSERT_TRUE(replace_private_file(at("temp"), at("fresh")));
  EXPECT_EQ(read_text(at("fresh")), "new");
  EXPECT_FALSE(fs::exists(at("temp")));
  write_text(at("temp"), "newer");
  ASSERT_TRUE(replace_private_file(at("temp"), at("fresh")));
  EXPECT_EQ(read_text(at("fresh")), "newer");

  // A missing source fails with the target's name in the text and leaves the target's content
  // alone.
  const auto no_source = replace_private_file(at("gone"), at("fresh"));
  ASSERT_FALSE(no_source);
  EXPECT_TRUE(no_source.error().starts_with("cannot replace " + at("fresh").string() + ": ")) << no_source.error();
  EXPECT_EQ(read_text(at("fresh")), "newer");
}

}  // namespace
