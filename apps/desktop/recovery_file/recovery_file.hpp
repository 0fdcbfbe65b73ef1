#pragma once

// The recovery code and the recovery file. A code is the text form of 32 bytes: 13
// groups of 4 characters of the RFC 4648 base32 alphabet joined by "-" (64
// characters, the last always "A" or "Q"). The file holds the code and one line
// feed; it is written once, durably, never over an existing object, and is read
// only through a handle that passes the owner-only check. Codes live in secret
// buffers; every failure is one fixed sentence and nothing is logged.

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "common/secret.hpp"
#include "platform/scoped_fd.hpp"
#include "recovery_file/private_file.hpp"

namespace vorn::desktop::recovery_file {

inline constexpr std::size_t kRecoveryCodeLength = 64;

// Accepts a canonical code; it only validates (the decoded bytes are wiped).
[[nodiscard]] FileResult<void> parse_recovery_code(std::string_view text);

// Opens the existing file at the absolute `path` without following a link: a
// regular file for reading (and writing with `write`); anything else is answered as
// the path handle it is, for `read_recovery_file`'s check to refuse.
[[nodiscard]] FileResult<vorn::platform::ScopedFd> open_recovery_file(const std::filesystem::path& path, bool write);

// The code an open recovery file holds: the code alone, or followed by LF or CR LF.
[[nodiscard]] FileResult<SecretText> read_recovery_file(int file);

// A handle of `folder`, which must be a real folder (not a link to one).
[[nodiscard]] FileResult<vorn::platform::ScopedFd> check_recovery_folder(const std::filesystem::path& folder);

// The code of the existing file at `path`, with the file and its folder flushed.
[[nodiscard]] FileResult<SecretText> reread_recovery_file(const std::filesystem::path& path);

// Makes sure the file at `path` holds a recovery code and answers the code it holds
// afterwards: an absent file is created with `code`; an existing one is never
// replaced, and its own code is answered.
[[nodiscard]] FileResult<SecretText> write_recovery_file(const std::filesystem::path& path, std::string_view code);

// `write_recovery_file`, which must leave the file holding `code` itself.
[[nodiscard]] FileResult<void> save_recovery_code(const std::filesystem::path& path, std::string_view code);

}  // namespace vorn::desktop::recovery_file
