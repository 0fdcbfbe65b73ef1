// The resource folder of the runtime checks and the diagnostics.

#include <gtest/gtest.h>

#include <filesystem>

#include "lib/commands_shell.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::desktop::ShellServices;

// The prefix is removed from the path's text, so \\?\C:\Vorn becomes C:\Vorn even where that is no
// native path.
TEST(ResourceFolder, the_resolver_s_folder_loses_a_verbatim_prefix_and_without_one_it_is_the_executable_s) {
  ShellServices services;
  services.resource_folder = []() -> vorn::Result<fs::path, std::string> { return fs::path(R"(\\?\C:\Vorn)"); };
  EXPECT_EQ(vorn::desktop::resolve_resource_folder(services), fs::path(R"(C:\Vorn)"));
  services.resource_folder = []() -> vorn::Result<fs::path, std::string> { return fs::path("/opt/vorn"); };
  EXPECT_EQ(vorn::desktop::resolve_resource_folder(services), fs::path("/opt/vorn"));
  // A resolver that fails leaves no folder at all; the executable's folder does not step in for
  // it.
  services.resource_folder = []() -> vorn::Result<fs::path, std::string> { return vorn::fail(std::string("no")); };
  EXPECT_FALSE(vorn::desktop::resolve_resource_folder(services));

  // Only an unset resolver leads to the executable's folder, which here is the test binary's own.
  services.resource_folder = nullptr;
  EXPECT_EQ(vorn::desktop::resolve_resource_folder(services), fs::read_symlink("/proc/self/exe").parent_path());
}

}  // namespace
