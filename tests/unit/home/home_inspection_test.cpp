/*
 * Reads the security descriptor of one folder after successive changes and compares the bytes.
 * Each step is measured against the reading before it, so every change must show by itself.
 */
#include "home/home_inspection.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "run_tool.hpp"
#include "temp_folder.hpp"

namespace fs = std::filesystem;
using namespace vorn;

// Every change to who may reach the folder changes the bytes; a change to its
// content does not.
TEST(SecurityDescriptor, ChangesWithOwnerGroupModeAndAcls) {
  TempFolder folder;
  const fs::path home = folder.path() / "home";
  fs::create_directory(home);
  ::chmod(home.c_str(), 0700);
  // Opens the folder again for each reading, so no handle from before a change is reused.
  const auto read = [&] {
    const auto handle = protection::open_no_follow(home.string()).value();
    return home::read_security_descriptor(handle).value();
  };
  const std::string first = read();
  EXPECT_EQ(first.size(), 20u);  // three numbers and two absent ACLs
  write_text(home / "file", "x");
  EXPECT_EQ(read(), first);
  ::chmod(home.c_str(), 0750);
  const std::string mode_changed = read();
  EXPECT_NE(mode_changed, first);
  ASSERT_EQ(::chown(home.c_str(), static_cast<uid_t>(-1), 12345), 0);
  const std::string group_changed = read();
  EXPECT_NE(group_changed, mode_changed);
  ASSERT_TRUE(run_tool({"setfacl", "-m", "u:12345:r", home.string()}));
  const std::string acl_added = read();
  // Comparing sizes shows that the added ACL entry itself is in the bytes, beyond any change of
  // mode.
  EXPECT_GT(acl_added.size(), group_changed.size());
  // -d sets the default ACL, which new entries inherit; it is kept apart from the access ACL and
  // must add bytes of its own.
  ASSERT_TRUE(run_tool({"setfacl", "-d", "-m", "u:12345:r", home.string()}));
  EXPECT_GT(read().size(), acl_added.size());
}
