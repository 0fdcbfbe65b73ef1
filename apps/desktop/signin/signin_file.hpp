#pragma once

// signin.bin: a running browser sign-in on disk, so that an interrupted attempt
// resumes at its step with the same request and redemption ids and its count of
// redeem attempts, and a cancel knows its transaction. It lives in the device store
// folder as a secret-store file; there is at most one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "device/secret_store.hpp"
#include "platform/user_data_protection.hpp"
#include "signin/problem.hpp"
#include "signin/wire_records.hpp"

namespace vorn::desktop::signin {

inline constexpr std::string_view kSigninFileName = "signin.bin";

// The three ids are wiped when released, the transaction as its own record says.
// Writers keep: a transaction from step wait on, an approval at step redeem, no
// redeem attempts before it.
struct SigninFile {
  std::uint8_t v = 1;
  SecretText request_id;     // lower-case UUID version 4, every create attempt
  SecretText redemption_id;  // lower-case UUID version 4, every redeem attempt
  SecretText install_id;     // the installation id of auth-install.bin
  SigninStep step = SigninStep::create;
  std::int64_t started_ms = 0;
  std::int64_t deadline_ms = 0;  // started_ms + 900000
  std::optional<Transaction> transaction;
  std::optional<std::int64_t> approved_ms;
  std::uint32_t redeem_attempts = 0;

  friend bool operator==(const SigninFile&, const SigninFile&) = default;
};

// The file's plaintext: compact JSON, the ten keys in field order, null for no
// transaction and no approval.
[[nodiscard]] SecretBytes serialize_signin_file(const SigninFile& file);

// signin.bin of the device store folder; none when there is no file. Unreadable
// covers every store failure, JSON that breaks the record's rules and a version
// other than 1. Nothing is logged and nothing removed: the caller decides.
struct SigninFileUnreadable {
  friend bool operator==(const SigninFileUnreadable&, const SigninFileUnreadable&) = default;
};
using SigninFileRead = Result<std::optional<SigninFile>, SigninFileUnreadable>;
[[nodiscard]] SigninFileRead read_signin_file(const std::filesystem::path& folder,
                                              const platform::UserDataProtector& protector);
[[nodiscard]] SigninFileRead read_signin_file(const std::filesystem::path& folder);

// Writes signin.bin through the store; true when it was not written. Logs nothing.
[[nodiscard]] bool write_signin_file(const device::SecretStore& store, const SigninFile& file,
                                     const platform::UserDataProtector& protector);
[[nodiscard]] bool write_signin_file(const device::SecretStore& store, const SigninFile& file);

// Success for a written file; for one that was not, the warning
// "step=signin_file result=write_failed" and the failure "unavailable".
[[nodiscard]] Result<void, SigninFailure> check_signin_file_write(bool write_failed);

}  // namespace vorn::desktop::signin
