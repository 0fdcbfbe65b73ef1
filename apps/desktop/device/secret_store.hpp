#pragma once

// Secret-store files: every file in which the desktop keeps a secret or an identity
// of its own. A file is the magic "VORNSEC1", a protection byte (0: the plaintext as
// is, 1: protected for this user on this machine) and the payload. Writers always
// protect, through a temporary file and a move, so a reader sees the old file or the
// new one whole.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "platform/private_files.hpp"
#include "platform/user_data_protection.hpp"

namespace vorn::desktop::device {

using platform::PrivateFileOps;
using platform::PrivateResult;
using platform::SystemPrivateFileOps;

// The store's folder and its file operations; copies share the operations.
struct SecretStore {
  std::filesystem::path folder;
  std::shared_ptr<PrivateFileOps> ops;
};

// The store of `folder` with the system's file operations.
[[nodiscard]] SecretStore make_secret_store(std::filesystem::path folder);

struct SecretReadError {
  enum class Kind : std::uint8_t { unreadable, invalid };
  Kind kind;
  std::string message;

  friend bool operator==(const SecretReadError&, const SecretReadError&) = default;
};

// The whole file record of `plaintext`: magic, mode 1, the protected payload.
[[nodiscard]] Result<std::vector<unsigned char>, std::string> dpapi_protect(
    std::span<const unsigned char> plaintext, const platform::UserDataProtector& protector);
[[nodiscard]] Result<std::vector<unsigned char>, std::string> dpapi_protect(std::span<const unsigned char> plaintext);

// Writes the file `name` (a plain file name) in the store's folder. The plaintext
// stays the caller's.
[[nodiscard]] Result<void, std::string> write_secret_store_file(const SecretStore& store, std::string_view name,
                                                                std::span<const unsigned char> plaintext,
                                                                const platform::UserDataProtector& protector);
[[nodiscard]] Result<void, std::string> write_secret_store_file(const SecretStore& store, std::string_view name,
                                                                std::span<const unsigned char> plaintext);

// Creates the file `name` in the store's folder only when there is none yet: the
// protected record goes to a private temporary, which is then hard-linked to the
// name. True when created, false when a file of that name was already there (left
// as it is); the temporary never remains.
[[nodiscard]] Result<bool, std::string> write_file_atomically(const SecretStore& store, std::string_view name,
                                                              std::span<const unsigned char> plaintext,
                                                              const platform::UserDataProtector& protector);
[[nodiscard]] Result<bool, std::string> write_file_atomically(const SecretStore& store, std::string_view name,
                                                              std::span<const unsigned char> plaintext);

// The plaintext of the file `name` in `folder`, nothing when there is no such file.
// With `demand_protection` an unprotected file is refused.
using SecretRead = Result<std::optional<SecretBytes>, SecretReadError>;
[[nodiscard]] SecretRead read_secret_store_file(const std::filesystem::path& folder, std::string_view name,
                                                bool demand_protection,
                                                const platform::UserDataProtector& protector);
[[nodiscard]] SecretRead read_secret_store_file(const std::filesystem::path& folder, std::string_view name,
                                                bool demand_protection);

}  // namespace vorn::desktop::device
