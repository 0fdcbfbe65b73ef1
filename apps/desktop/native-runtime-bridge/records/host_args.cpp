#include "records/host_args.hpp"

namespace vorn::records {

Result<std::optional<SetupExpectations>> check_setup_expectations(const Setup& setup) {
  const bool both = setup.expect_registered.has_value() && setup.expect_installed.has_value();
  const bool none = !setup.expect_registered.has_value() && !setup.expect_installed.has_value();
  if (setup.allow_downgrade && both) {
    return std::optional<SetupExpectations>(SetupExpectations{*setup.expect_registered, *setup.expect_installed});
  }
  if (!setup.allow_downgrade && none) return std::optional<SetupExpectations>();
  return fail_msg("runtime unavailable");
}

Result<bool> check_autostart_input(const AutostartInput& input) {
  if (input.provider != "windows-task" && input.provider != "systemd-user") return fail_msg("runtime unavailable");
  if (input.action == "enable") return true;
  if (input.action == "disable") return false;
  return fail_msg("runtime unavailable");
}

}  // namespace vorn::records
