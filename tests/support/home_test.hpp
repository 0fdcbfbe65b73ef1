#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "temp_folder.hpp"

// A test over a fresh folder of its own, run under the umask 022 so that the modes
// it asserts are those the code under test chose, not the runner's umask.
class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }
  [[nodiscard]] std::filesystem::path at(const std::string& name) const { return home_.path() / name; }

  TempFolder home_;
  mode_t old_umask_ = 0;
};
