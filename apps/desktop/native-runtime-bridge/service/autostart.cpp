/*
 * Keeps a home's logon task in step with the lifecycle stored in its registration. Work on the
 * task starts from autostart_binding_for, which rechecks the registration before it hands out the
 * values the task is built from, and the functions that change the task recheck it again
 * afterwards. Enabling or disabling runs under the registration locks, changing the task first and
 * the records second, so a call that stopped between the two record writes can be repeated.
 */
#include "service/autostart.hpp"

#include <optional>

#include "common/secret.hpp"
#include "home/record_writer.hpp"
#include "home/runtime_home.hpp"
#include "platform/constants.hpp"
#include "protection/identities.hpp"
#include "records/host_args.hpp"
#include "records/path_equality.hpp"
#include "service/service_config.hpp"

namespace vorn::service {
namespace {

using registration::ReadRegistration;
using registration::RegistrationBinding;
using runtime::ErrorKind;

IoError autostart_unavailable() { return IoError(ErrorKind::Unsupported, std::string(kAutostartUnavailable)); }

IoResult<std::string> current_user_text() {
  const protection::Sid sid = VORN_TRY(protection::token_sid(protection::TokenClass::User));
  return protection::sid_to_string(sid);
}

}  // namespace

IoResult<AutostartBinding> autostart_binding_for(const RegistrationBinding& binding, bool host_provider,
                                                 bool require_permission) {
  VORN_TRY_VOID(registration::recheck_binding(binding));
  if (require_permission && !binding.may_change_autostart) {
    return std::unexpected(registration::registration_unavailable());
  }
  const std::string& id = binding.descriptor.install_id;
  // The id, home and daemon path go into the task's binding, and the id becomes part of the task
  // path, so values that cannot be bound are refused before any of them is used.
  if (!is_bindable(id, binding.requested_home.home, binding.daemon_path)) {
    return std::unexpected(IoError(ErrorKind::InvalidData, std::string(kInvalidAutostartBinding)));
  }
  // The second recheck makes sure the registration still held after the tests above. It also comes
  // before the provider test, so a stale registration is reported as such and not as an
  // unsupported provider.
  VORN_TRY_VOID(registration::recheck_binding(binding));
  if (!host_provider) return std::unexpected(autostart_unavailable());
  return AutostartBinding{id, binding.requested_home.home, binding.daemon_path,
                          std::string(kTaskFolderPrefix) + id + "\\" + std::string(kTaskName), true};
}

IoResult<void> change_autostart(const RegistrationBinding& binding, bool host_provider, bool disable) {
  // Changing the task needs the binding's autostart permission, hence the last argument;
  // check_autostart_binding passes false because it only looks.
  const AutostartBinding autostart = VORN_TRY(autostart_binding_for(binding, host_provider, true));
  if (!host_provider) return std::unexpected(autostart_unavailable());
  const std::string user = VORN_TRY(current_user_text());
  const AutostartTask task = VORN_TRY(autostart_task_binding(autostart, user));
  VORN_TRY_VOID(set_autostart_task(task, disable));
  // The result of this last recheck is the result of the call: if the registration changed
  // meanwhile, the caller gets an error although the task has already been set.
  return registration::recheck_binding(binding);
}

IoResult<void> check_autostart_binding(const RegistrationBinding& binding) {
  const AutostartBinding autostart = VORN_TRY(autostart_binding_for(binding, true, false));
  const std::string user = VORN_TRY(current_user_text());
  // Kept as a result and not unwrapped, so that a task that cannot be described, like one that
  // fails its check, leads on to the service test and does not end the call.
  const auto task = autostart_task_binding(autostart, user);
  if (task && check_autostart_task(*task)) return {};
  // An error while describing the service is returned as it is; a service that is described but
  // not ready gives the invalid binding error below.
  const ServiceSpec service = VORN_TRY(service_spec_for(binding, false));
  if (runtime_service_status(service).second == ServerStatus::ready) return {};
  return std::unexpected(IoError(ErrorKind::InvalidData, std::string(kInvalidAutostartBinding)));
}

IoResult<void> rebind_autostart_for_payload(const RegistrationBinding& binding,
                                            const installed_files::InstalledRuntime& installed) {
  const AutostartBinding old_binding = VORN_TRY(autostart_binding_for(binding, true, true));
  VORN_TRY_VOID(installed_files::recheck_installed_runtime(installed));
  // The new binding differs from the old one only in the daemon path, so the task keeps its id,
  // home and task path while it moves to the new payload.
  AutostartBinding new_binding = old_binding;
  new_binding.daemon_path = registration::daemon_executable_path(installed);
  const std::string user = VORN_TRY(current_user_text());
  VORN_TRY_VOID(apply_autostart_task(old_binding, new_binding, user));
  // Both sides are checked again after the move, because the registration or the installed files
  // could have changed while the task was being rewritten.
  VORN_TRY_VOID(registration::recheck_binding(binding));
  return installed_files::recheck_installed_runtime(installed);
}

IoResult<void> apply_runtime_autostart(std::string_view home, records::Lifecycle target, bool host_provider,
                                       bool disable) {
  const registration::HomeRegistrations opened = VORN_TRY(registration::open_home_registrations(home));
  const auto& [installed, local, own, default_home, registry_local, registry] = opened;

  // Copies that differ are accepted only as the half-done result of an earlier call
  // with the same action: one copy written, the other not yet.
  if (own.descriptor != registry.descriptor) {
    // When enabling, a home copy already persistent beside a registry copy still manual passes,
    // and the writes below finish the job. If neither copy has the target lifecycle, the
    // difference has another cause and the call is refused.
    const bool completes = registration::check_registration_exact(registry.descriptor, installed, local.home) &&
                           registration::same_registration_identity(own.descriptor, registry.descriptor) &&
                           (own.descriptor.lifecycle == target || registry.descriptor.lifecycle == target);
    if (!completes) return std::unexpected(registration::registration_unavailable());
  }

  [[maybe_unused]] const registration::RegistrationLocks locks =
      VORN_TRY(registration::lock_registration_homes(local, registry_local));
  // Both copies were read and compared before the locks were taken, so they must be shown
  // unchanged now; otherwise the decision above could rest on old contents. The locks stay held
  // until the function returns, which covers the task change and both writes.
  VORN_TRY_VOID(registration::check_registration_unchanged(local, own));
  VORN_TRY_VOID(registration::check_registration_unchanged(registry_local, registry));

  const RegistrationBinding binding = opened.binding(true);
  VORN_TRY_VOID(registration::recheck_binding(binding));
  const auto server = runtime_server_status_for(binding);
  if (server && server->second == ServerStatus::ready) {
    return std::unexpected(registration::registration_unavailable());  // a service home gets no logon task
  }

  // Done before any record is written: if the task cannot be changed, both copies still hold the
  // old lifecycle.
  VORN_TRY_VOID(change_autostart(binding, host_provider, disable));

  records::RuntimeDescriptor next = own.descriptor;
  // The new lifecycle follows `disable`; `target` only serves the comparison above, so callers
  // must pass a matching pair. Disabling turns persistent into manual and leaves any other
  // lifecycle as it was.
  if (!disable) next.lifecycle = records::Lifecycle::persistent;
  else if (next.lifecycle == records::Lifecycle::persistent) next.lifecycle = records::Lifecycle::manual;
  // Serialized once and written to both places, so the two copies end up with the same text.
  const WipedText text{VORN_TRY(registration::serialize_runtime_descriptor(next))};
  VORN_TRY_VOID(home::write_record_file(local, protection::RecordKind::Runtime, text.text));
  // When the home is itself the default home, the first write is enough and the second is left
  // out.
  if (!records::same_path(default_home, local.home)) {
    VORN_TRY_VOID(home::write_record_file(registry_local, protection::RecordKind::Runtime, text.text));
  }
  return {};
}

IoResult<std::string> runtime_autostart_apply(std::string_view argument) {
  // An unreadable argument and one that fails its check get the same answer. Errors from
  // apply_runtime_autostart are passed on unchanged.
  const auto refused = [] { return std::unexpected(IoError(ErrorKind::PermissionDenied, "runtime unavailable")); };
  const auto input = records::read_host_argument<records::AutostartInput>(argument);
  if (!input) return refused();
  const auto enable = records::check_autostart_input(*input);
  if (!enable) return refused();
  // The lifecycle and the disable flag both come from `enable`, so they agree: true gives
  // persistent with disable false, false gives manual with disable true.
  VORN_TRY_VOID(apply_runtime_autostart(input->home,
                                        *enable ? records::Lifecycle::persistent : records::Lifecycle::manual,
                                        input->provider == platform::kAutostartProvider, !*enable));
  return std::string(*enable ? R"({"enabled":true})" : R"({"enabled":false})");
}

}  // namespace vorn::service
