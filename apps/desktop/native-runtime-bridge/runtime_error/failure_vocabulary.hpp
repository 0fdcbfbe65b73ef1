#pragma once

// The words a runtime failure line can carry after its operation: the check names,
// the error classes and the permission findings that the diagnostic rendering
// writes. A reader of the line (the desktop, from its daemon's standard error)
// matches against these, byte for byte.

#include <array>
#include <string_view>

namespace vorn::runtime {

inline constexpr std::array<std::string_view, 34> kFailureChecks = {
    "admit.autostart", "admit.binding",   "admit.descriptor", "admit.home",       "admit.lease",
    "admit.lifecycle", "admit.lock",      "admit.payload",    "admit.process",    "call.arguments",
    "descriptor.read", "home.cloud",      "home.device",      "home.repair",      "home.setup",
    "lease.absent",    "lease.descriptor", "lease.home",      "lease.instance",   "lease.lock",
    "lease.payload",   "lease.revoked",   "lease.state",      "pairing.start",    "payload.root",
    "ready.endpoint",  "ready.instance",  "ready.listener",   "ready.process",    "ready.published",
    "record.device_keys", "record.journal", "record.session", "record.token",
};

// "panic" for a failure that was not an error value, then the check codes' texts.
inline constexpr std::array<std::string_view, 13> kFailureClasses = {
    "panic",
    "runtime.unknown",
    "runtime.install_unprotected",
    "runtime.path_redirected",
    "runtime.payload_missing",
    "runtime.payload_tampered",
    "runtime.signature_invalid",
    "runtime.version_mismatch",
    "runtime.home_unprotected",
    "runtime.home_repair_failed",
    "runtime.registered_manual",
    "runtime.home_registered_elsewhere",
    "runtime.downgrade_refused",
};

inline constexpr std::array<std::string_view, 23> kFailureFindings = {
    "administrators_owner", "busy",           "current_logon_session", "deny_or_unsupported_ace",
    "empty_dacl",           "foreign_ace",    "foreign_owner",         "hard_links",
    "home_not_private",     "inherited_ace",  "no_full_control",       "no_user_full_control",
    "other_logon_session",  "parent_not_private", "policy",            "repair_changed",
    "repair_denied",        "repair_failed",  "repair_incomplete",     "reparse_point",
    "unprotected_dacl",     "unreadable_acl", "wrong_object_type",
};

}  // namespace vorn::runtime
