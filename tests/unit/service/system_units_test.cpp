#include "platform/system_units.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "scoped_env.hpp"
#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;

// The reader starts systemctl with a fixed argument vector and, whatever the
// process holds open without close-on-exec, nothing but the standard three.
TEST(SystemUnitReader, asks_systemctl_with_only_the_standard_descriptors_open) {
  const TempFolder temp;
  fs::create_directories(temp.path() / "bin");
  fs::copy_file(VORN_SYSTEMCTL_STAND_IN, temp.path() / "bin" / "systemctl");
  const std::string path = (temp.path() / "bin").string() + ":" + std::getenv("PATH");
  const ScopedEnv path_env{"PATH", path.c_str()};
  const ScopedEnv units_env{"VORN_TEST_SYSTEMD_UNITS", nullptr};
  const int inherited = ::open("/dev/null", O_RDONLY);  // as a host may hold one
  ASSERT_GT(inherited, STDERR_FILENO);

  const auto facts = vorn::platform::system_units().read_unit("VornRuntime-x.service");
  ::close(inherited);
  ASSERT_TRUE(facts && *facts);
  EXPECT_EQ((*facts)->text,
            "descriptors 0 1 2\n"
            "arguments show --property=LoadState,FragmentPath,DropInPaths,UnitFileState -- VornRuntime-x.service\n");
  EXPECT_TRUE((*facts)->enabled);
  EXPECT_FALSE((*facts)->has_drop_ins);
}

}  // namespace
