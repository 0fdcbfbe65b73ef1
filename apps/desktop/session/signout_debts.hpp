#pragma once

// Two of the session manager's small records of sign-out debts. The daemon logout
// baseline (daemon-logout-seq.bin) is the daemon's last logout sequence number the
// app has accounted for: a daemon above it was signed out from its command line
// since, and the app follows. The command-line logout note, in memory only, is the
// number for which the app last began to sign itself out, so that is logged once.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "device/secret_store.hpp"
#include "platform/user_data_protection.hpp"

namespace vorn::desktop::session {

class SessionManager;

inline constexpr std::string_view kDaemonLogoutBaselineFileName = "daemon-logout-seq.bin";

// The baseline of `folder`: an optional "+" and the decimal digits of an unsigned
// 64-bit number, nothing else. None when there is no file, and (with a warning)
// when it cannot be read or is damaged.
[[nodiscard]] std::optional<std::uint64_t> read_daemon_logout_baseline(const std::filesystem::path& folder,
                                                                        const platform::UserDataProtector& protector);
[[nodiscard]] std::optional<std::uint64_t> read_daemon_logout_baseline(const std::filesystem::path& folder);

// Stores the baseline as bare digits, or removes the file for none. A failed write
// is logged and removes the file, so no older baseline outlives it.
void write_daemon_logout_baseline(const device::SecretStore& store, std::optional<std::uint64_t> baseline,
                                  const platform::UserDataProtector& protector);
void write_daemon_logout_baseline(const device::SecretStore& store, std::optional<std::uint64_t> baseline);

// Records that the app signs itself out because the daemon reported `sequence`;
// logged once per new number.
void note_cli_logout(SessionManager& manager, std::uint64_t sequence);

}  // namespace vorn::desktop::session
