/*
 * Derives the system unit a runtime home must have and compares the installed one with it, without
 * writing anything. A registration binding becomes a ServiceSpec, from which the unit name and the
 * command line are built; the unit is then read, reduced to its four settings and judged ready,
 * absent or mismatched. The status functions fold that result, or its error, into a ServerStatus,
 * and the instruction functions add the fixed steps.
 */
#include "service/service_config.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "platform/accounts.hpp"
#include "platform/constants.hpp"
#include "records/forms.hpp"
#include "service/command_line.hpp"
#include "service/unit_file.hpp"

namespace vorn::service {
namespace {

using runtime::ErrorKind;

// Adjacent literals join, so these six make four steps; a lost comma would merge two steps and
// leave the last one empty. The views point at literals, so instructions may outlive the call.
constexpr std::array<std::string_view, 4> kSteps = {
    "Create a dedicated non-administrator Windows account with a private Vorn runtime home.",
    "An administrator must create the registered Vorn runtime service to run under that account using the verified "
    "installed runtime action.",
    "Supply service-account credentials only through Windows service-management tooling, never Vorn CLI arguments or "
    "configuration.",
    "Use runtime status to confirm an attested daemon; service configuration alone is not a running daemon.",
};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Names root by name or number.
bool is_root_account(std::string_view account) {
  // All digits is read as a number without a lookup: "0" and "000" are root, "1000" is not.
  if (std::all_of(account.begin(), account.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return account.find_first_not_of('0') == std::string_view::npos;
  }
  const auto uid = platform::lookup_user_id(account);
  return !uid || (*uid && **uid == 0);  // an account that cannot be looked up counts as one
}

// The unit's own settings: Type, User and ExecStart in [Service], WantedBy in
// [Install], each exactly once, and nothing else.
struct UnitShape {
  // A setting that is not found stays empty and then equals no expected value, so shape_of need
  // not report it.
  std::optional<std::string> type, user, exec_start, wanted_by;
};

std::optional<UnitShape> shape_of(std::string_view text) {
  const auto settings = parse_unit_settings(text);
  if (!settings) return std::nullopt;
  UnitShape shape;
  for (const UnitSetting& s : *settings) {
    std::optional<std::string>* slot = nullptr;
    if (s.section == "Service" && s.key == "Type") slot = &shape.type;
    if (s.section == "Service" && s.key == "User") slot = &shape.user;
    if (s.section == "Service" && s.key == "ExecStart") slot = &shape.exec_start;
    if (s.section == "Install" && s.key == "WantedBy") slot = &shape.wanted_by;
    // One setting outside the four, such as Restart in [Service], or a second ExecStart refuses
    // the whole unit, since it could change what runs.
    if (!slot || slot->has_value()) return std::nullopt;
    *slot = s.value;
  }
  return shape;
}

}  // namespace

std::string_view server_status_text(ServerStatus status) {
  switch (status) {
    case ServerStatus::ready: return "ready";
    case ServerStatus::not_configured: return "not_configured";
    case ServerStatus::conflict: return "conflict";
    case ServerStatus::unavailable: break;
  }
  return "unavailable";
}

bool is_bindable(std::string_view install_id, std::string_view home, std::string_view daemon_path) {
  if (install_id.size() != 36) return false;
  for (std::size_t i = 0; i < install_id.size(); ++i) {
    // These are the gaps of the 8-4-4-4-12 form; a hexadecimal digit may stand there as well.
    const bool dash_allowed = i == 8 || i == 13 || i == 18 || i == 23;
    if (!is_hex(install_id[i]) && !(dash_allowed && install_id[i] == '-')) return false;
  }
  return home.starts_with('/') && daemon_path.starts_with('/') && !daemon_path.ends_with('/');
}

IoResult<ServiceSpec> service_spec_for(const registration::RegistrationBinding& binding, bool recheck) {
  // Runs before any field is used, so a binding that no longer holds fails with its own error.
  if (recheck) VORN_TRY_VOID(registration::recheck_binding(binding));
  const std::string& id = binding.descriptor.install_id;
  if (!is_bindable(id, binding.requested_home.home, binding.daemon_path)) {
    return std::unexpected(IoError(ErrorKind::InvalidData, std::string(kInvalidAutostartBinding)));
  }
  return ServiceSpec{id, binding.requested_home.home, binding.daemon_path, std::string(kServiceNamePrefix) + id};
}

IoResult<std::string> service_name_for(const ServiceSpec& spec) {
  const std::string name = std::string(kServiceNamePrefix) + spec.install_id;
  const std::string_view id = std::string_view(name).substr(kServiceNamePrefix.size());
  // The id is checked again because a ServiceSpec can be built without service_spec_for, as
  // begin_runtime_service does. It becomes part of a file name, and this keeps "/" and "." out of
  // it.
  if (name != spec.service_name || !std::all_of(id.begin(), id.end(), [](char c) { return c == '-' || is_hex(c); })) {
    return std::unexpected(IoError(ErrorKind::InvalidData, std::string(kInvalidService)));
  }
  return name + ".service";
}

std::string expected_service_exec_start(const ServiceSpec& spec) {
  // The constant brings its own spaces. "/opt/vornd" and "/srv/my home" give: /opt/vornd
  // --vorn-internal=service-start-v1 --home "/srv/my home".
  return quote_unit_argument(spec.daemon_path) + std::string(kServiceStartArguments) + quote_unit_argument(spec.home);
}

IoResult<ServiceCheck> validate_runtime_service(const ServiceSpec& spec, const platform::SystemUnits& units) {
  const std::string name = VORN_TRY(service_name_for(spec));
  const auto facts = units.read_unit(name);
  // The outer layer tells whether the manager answered, the inner one whether the unit exists, so
  // a failed read is not taken for Absent.
  if (!facts) return std::unexpected(IoError(ErrorKind::Other, std::string(kServiceUnavailable)));
  if (!*facts) return ServiceCheck::Absent;
  const auto shape = shape_of((*facts)->text);
  if (!shape) return ServiceCheck::Mismatch;
  // In this order: started with the machine and ready through the notify socket;
  // the one command line; nothing added; a plain account that is not root.
  const bool ok = (*facts)->enabled && shape->type == "notify" && shape->wanted_by == "multi-user.target" &&
                  shape->exec_start == expected_service_exec_start(spec) && !(*facts)->has_drop_ins &&
                  shape->user && !shape->user->empty() && shape->user->size() <= 256 &&
                  records::is_valid_utf8(*shape->user) && !holds_control_character(*shape->user) &&
                  !is_root_account(*shape->user);
  // The tests stop at the first failure, so the account is looked up last, after its text has
  // passed the length, UTF-8 and control character tests.
  return ok ? ServiceCheck::Ready : ServiceCheck::Mismatch;
}

std::pair<std::string_view, ServerStatus> runtime_service_status(const ServiceSpec& spec,
                                                                 const platform::SystemUnits& units) {
  const auto check = validate_runtime_service(spec, units);
  ServerStatus status = ServerStatus::unavailable;
  if (check) {
    status = *check == ServiceCheck::Ready    ? ServerStatus::ready
             : *check == ServiceCheck::Absent ? ServerStatus::not_configured
                                              : ServerStatus::conflict;
  } else if (check.error().kind() == ErrorKind::InvalidData) {
    // InvalidData comes from a spec whose service name does not fit its id. A manager that does
    // not answer gives another kind and stays unavailable.
    status = ServerStatus::conflict;
  }
  return {platform::kServiceMode, status};
}

ServiceInstructions runtime_service_instructions(const ServiceSpec& spec, const platform::SystemUnits& units) {
  const auto [mode, status] = runtime_service_status(spec, units);
  return ServiceInstructions{mode, status, {kSteps.begin(), kSteps.end()}};
}

IoResult<std::pair<std::string_view, ServerStatus>> runtime_server_status_for(
    const registration::RegistrationBinding& binding) {
  // A binding that fails the recheck or is malformed is returned as an error; problems with the
  // unit itself become a status.
  const ServiceSpec spec = VORN_TRY(service_spec_for(binding, true));
  return runtime_service_status(spec);
}

IoResult<ServiceInstructions> runtime_server_instructions_for(const registration::RegistrationBinding& binding) {
  const ServiceSpec spec = VORN_TRY(service_spec_for(binding, true));
  return runtime_service_instructions(spec);
}

}  // namespace vorn::service
