#pragma once

// auth-install.bin: the id under which this installation takes part in the account
// service's native authentication, and the current authority epoch, which every
// sign-out replaces. The pair is the install fence that native requests carry.

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "native_transport/session_manager.hpp"
#include "platform/user_data_protection.hpp"

namespace vorn::desktop::session {

inline constexpr std::string_view kInstallFileName = "auth-install.bin";

// The file's plaintext: {"v":1,"install_id":"…"} with ,"authority_epoch":"…" only
// when there is an epoch; no white space.
[[nodiscard]] SecretBytes serialize_install_file(const native_transport::NativeInstallFile& file);

// auth-install.bin of `folder`; none when there is no file. Damaged covers every
// failure of the store to read it, JSON that breaks the record's rules and a
// version other than 1. Logs nothing; what absent and damaged mean is the caller's.
struct InstallFileDamaged {
  friend bool operator==(const InstallFileDamaged&, const InstallFileDamaged&) = default;
};
using InstallFileRead = Result<std::optional<native_transport::NativeInstallFile>, InstallFileDamaged>;
[[nodiscard]] InstallFileRead read_install_file(const std::filesystem::path& folder,
                                                const platform::UserDataProtector& protector);
[[nodiscard]] InstallFileRead read_install_file(const std::filesystem::path& folder);

}  // namespace vorn::desktop::session
