#pragma once

// A device store folder of the test's own with a protection key beside it: secret-
// store files written by the store's writer (mode 1, through the test's protector)
// or by hand (mode 0: "VORNSEC1", 0x00 and the payload), and a store whose writes
// fail at the move over the target.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "device/secret_store.hpp"
#include "platform/user_data_protection.hpp"
#include "temp_folder.hpp"

namespace vorn::test {

class SecretStoreHome {
 public:
  SecretStoreHome() { std::filesystem::create_directory(folder()); }

  [[nodiscard]] platform::UserDataProtector protector() const {
    return platform::UserDataProtector(home_.path() / "state/Vorn", "machine-a", ::geteuid());
  }
  [[nodiscard]] std::filesystem::path folder() const { return home_.path() / "device"; }
  [[nodiscard]] desktop::device::SecretStore store() const { return desktop::device::make_secret_store(folder()); }
  // A store whose temporary is written and then not moved over the target.
  [[nodiscard]] desktop::device::SecretStore failing_store() const {
    return {folder(), std::make_shared<FailingReplace>()};
  }

  void write_plain(std::string_view name, std::string_view payload) const {
    write_text(folder() / name, std::string("VORNSEC1", 8) + '\0' + std::string(payload));
  }
  // Through the store's writer; false when it failed.
  [[nodiscard]] bool write_sealed(std::string_view name, std::string_view payload) const {
    const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(payload.data()),
                                               payload.size());
    return desktop::device::write_secret_store_file(store(), name, bytes, protector()).has_value();
  }
  [[nodiscard]] bool exists(std::string_view name) const { return std::filesystem::exists(folder() / name); }

 private:
  class FailingReplace final : public platform::PrivateFileOps {
   public:
    platform::PrivateResult write_new(const std::filesystem::path& path,
                                      std::span<const unsigned char> bytes) override {
      return real_.write_new(path, bytes);
    }
    platform::PrivateResult replace(const std::filesystem::path& from, const std::filesystem::path&) override {
      return std::unexpected("cannot move " + from.filename().string() + ": disk full");
    }
    platform::PrivateResult sync_folder(const std::filesystem::path& folder) override {
      return real_.sync_folder(folder);
    }

   private:
    platform::SystemPrivateFileOps real_;
  };

  TempFolder home_;
};

}  // namespace vorn::test
