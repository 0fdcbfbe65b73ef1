/*
 * Turns a problem into its status text or log name by using the enum value as an index into two
 * parallel tables, which must keep the enum's order.
 */
#include "signin/problem.hpp"

#include <array>
#include <cstddef>

namespace vorn::desktop::signin {
namespace {

constexpr std::array<std::string_view, 15> kTexts = {
    "offline",
    "timed_out",
    "cancelled",
    "signed_out",
    "cli_logout",
    "rate_limited",
    "device_limit",
    "device_key_conflict",
    "device_kx_conflict",
    "device_not_matched",
    "daemon_update_required",
    "daemon_keys_unreadable",
    "workspace",
    "service_unavailable",
    "unavailable"};

constexpr std::array<std::string_view, 15> kLogNames = {
    "Offline",
    "TimedOut",
    "Cancelled",
    "SignedOut",
    "CliLogout",
    "RateLimited",
    "DeviceLimit",
    "DeviceKeyConflict",
    "DeviceKxConflict",
    "DeviceNotMatched",
    "DaemonUpdateRequired",
    "DaemonKeysUnreadable",
    "Workspace",
    "ServiceUnavailable",
    "Unavailable"};

}  // namespace

// The index is not range-checked, so a new enum value needs an entry at the same place in both
// tables. DeviceLimit, value 6, gives "device_limit".
std::string_view problem_text(SigninProblem problem) { return kTexts[static_cast<std::size_t>(problem)]; }

std::string_view problem_log_name(SigninProblem problem) { return kLogNames[static_cast<std::size_t>(problem)]; }

}  // namespace vorn::desktop::signin
