#pragma once

// The identity records' tests share a store folder of their own, with a protection
// key beside it.

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "device/secret_store.hpp"
#include "platform/user_data_protection.hpp"
#include "temp_folder.hpp"

namespace vorn::desktop::device::test {

class IdentityFiles : public ::testing::Test {
 protected:
  [[nodiscard]] platform::UserDataProtector protector() const {
    return platform::UserDataProtector(home_.path() / "state/Vorn", "machine-a", ::geteuid());
  }
  [[nodiscard]] std::filesystem::path folder() const { return home_.path() / "device"; }
  [[nodiscard]] SecretStore store() const { return make_secret_store(folder()); }

  TempFolder home_;
};

}  // namespace vorn::desktop::device::test
