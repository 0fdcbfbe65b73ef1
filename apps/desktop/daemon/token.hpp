#pragma once

// The daemon's API token, vornd.token in the data home, read afresh for every
// connection. The file must be owner-only: a token another account could read is
// not used (and its bytes are never read), so a widened file cannot hand the
// daemon's API to that account through this program.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/secret.hpp"

namespace vorn::desktop::daemon {

inline constexpr std::string_view kTokenFileName = "vornd.token";

// The token without the ASCII white space around it; nothing when the file is
// absent or blank; an error text when it is not private (logged at Warn once per
// call) or present but unreadable.
[[nodiscard]] Result<std::optional<SecretBytes>, std::string> read_daemon_token(const std::filesystem::path& home);

#ifdef VORN_TEST_HOOKS
// Makes every following read of a token file fail with this errno (0: none).
void set_token_read_fault(int error);
#endif

}  // namespace vorn::desktop::daemon
