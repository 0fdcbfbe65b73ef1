#pragma once

// Protection of data for this user on this machine: the Linux form of the system's
// per-user data protection. A blob is sealed with AES-256-GCM under a key derived
// (HKDF-SHA256) from a per-user random key file, the machine id and the uid, so a
// blob copied to another user or machine, or changed in any byte, does not open.
//
// The key file ($XDG_STATE_HOME/Vorn/user-data.key, 32 bytes) is created once, owner-
// only, and never rewritten or removed: a new key would orphan every protected file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/secret.hpp"

namespace vorn::platform {

// Fills `into` from getrandom(2), else from OpenSSL; false when neither can.
[[nodiscard]] bool fill_random_with_fallback(std::span<unsigned char> into);

// The same; with neither source the process cannot keep secrets and ends with
// "internal error: secret store: no random source".
void fill_random_or_abort(std::span<unsigned char> into);

// 64 random bits of the sources above as exactly 16 lower-case hexadecimal digits:
// the unique part of a temporary file's name. None when neither source can.
[[nodiscard]] std::optional<std::string> random_hex16();
[[nodiscard]] std::string random_hex16_or_abort();

class UserDataProtector {
 public:
  // A protector whose key lives in `key_folder`, bound to `machine_id` and `uid`.
  UserDataProtector(std::filesystem::path key_folder, std::string machine_id, std::uint32_t uid);

  // This process's protector: the key folder from XDG_STATE_HOME (when absolute) or
  // HOME, the machine id of /etc/machine-id and the effective uid, read once.
  [[nodiscard]] static Result<UserDataProtector, std::string> current();

  // The blob of `plaintext`: format byte 1, nonce, ciphertext, tag. Creates the key
  // when there is none. Failures begin "CryptProtectData failed: ".
  [[nodiscard]] Result<std::vector<unsigned char>, std::string> protect(std::span<const unsigned char> plaintext) const;

  // The plaintext of a blob `protect` made for this user and machine. Never creates a
  // key. Failures begin "CryptUnprotectData failed: ".
  [[nodiscard]] Result<SecretBytes, std::string> unprotect(std::span<const unsigned char> blob) const;

  [[nodiscard]] std::filesystem::path key_path() const { return key_folder_ / "user-data.key"; }

 private:
  std::filesystem::path key_folder_;
  std::string machine_id_;
  std::uint32_t uid_;
};

}  // namespace vorn::platform
