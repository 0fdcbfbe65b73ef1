/*
 * Ties the argument records to their JSON member names and checks the rules that span members or
 * restrict their words. read_host_argument reads a record first, which settles only its form; the
 * two check functions then take that record and give the operation a decision. Their failures
 * share one fixed message, so the caller cannot tell which rule was broken.
 */
#include "records/host_args.hpp"

#include "json/record_fields.hpp"

namespace vorn::records {

// The field order is also the order of the array form, so moving a line changes what such an
// argument means.
VORN_JSON_FIELDS(Setup, "struct Setup",
                 json::field<&Setup::home>("home"),
                 json::field<&Setup::lifecycle>("lifecycle"),
                 json::field<&Setup::allow_downgrade>("allow_downgrade", json::defaulted),
                 json::field<&Setup::expect_registered>("expect_registered", json::defaulted),
                 json::field<&Setup::expect_installed>("expect_installed", json::defaulted));

VORN_JSON_FIELDS(Prepare, "struct Prepare",
                 json::field<&Prepare::home>("home"));

VORN_JSON_FIELDS(Ready, "struct Ready",
                 json::field<&Ready::endpoint>("endpoint"));

VORN_JSON_FIELDS(BodyProof, "struct BodyProof",
                 json::field<&BodyProof::handle>("handle"),
                 json::field<&BodyProof::sha>("sha"));

VORN_JSON_FIELDS(AutostartInput, "struct AutostartInput",
                 json::field<&AutostartInput::home>("home"),
                 json::field<&AutostartInput::provider>("provider"),
                 json::field<&AutostartInput::action>("action"));

Result<std::optional<SetupExpectations>> check_setup_expectations(const Setup& setup) {
  // With just one expectation given, both and none are false, so the record fails whatever
  // allow_downgrade says.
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
  // The bool is the answer, not the success: "disable" gives a good Result that holds false.
  if (input.action == "enable") return true;
  if (input.action == "disable") return false;
  return fail_msg("runtime unavailable");
}

}  // namespace vorn::records
