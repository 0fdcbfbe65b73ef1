#pragma once

// The runtime diagnostics checks: why the verified runtime may refuse to start,
// found by reading only (nothing is repaired, registered or started). Six checks in
// a fixed order, each one entry, none stopping the others: the install folder and
// its ancestors, the signed payload and its version, the data home and the
// inheritance of its protection.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime_error/runtime_error.hpp"

namespace vorn::desktop::daemon {

inline constexpr std::string_view kInstallRootCheck = "install_root";
inline constexpr std::string_view kInstallAncestorsCheck = "install_ancestors";
inline constexpr std::string_view kPayloadCheck = "payload";
inline constexpr std::string_view kVersionCheck = "version";
inline constexpr std::string_view kDataHomeCheck = "data_home";
inline constexpr std::string_view kDataHomeInheritanceCheck = "data_home_inheritance";

// One result line: `ok` when the check passed or does not apply yet; the code is a
// runtime check code.
struct RuntimeCheck {
  std::string id;
  bool ok = false;
  std::optional<std::string> code;
  std::optional<std::string> detail;

  friend bool operator==(const RuntimeCheck&, const RuntimeCheck&) = default;
};

// A failed entry for `error`: the kind and detail of the runtime check error it
// carries, else `default_kind` with the error's display text.
[[nodiscard]] RuntimeCheck check_entry_from_error(std::string_view id, const runtime::IoError& error,
                                                  runtime::RuntimeCheckCode default_kind);

// The checks of the install folder `resource_folder`, its payload runtime/`version`
// and the data home, in order; "data_home_inheritance" only when the home could be
// inspected. Blocking: run it on the blocking pool. It takes no lock, may run while
// the daemon runs, and never fails as a whole. Every handle a check opens is closed
// before the next check.
[[nodiscard]] std::vector<RuntimeCheck> run_runtime_checks(const std::filesystem::path& resource_folder,
                                                           std::string_view version,
                                                           const std::filesystem::path& data_home);

}  // namespace vorn::desktop::daemon
