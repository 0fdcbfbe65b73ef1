/*
 * Registers a runtime home by writing one descriptor to both the requested home and the default
 * home. setup_runtime_home inspects and creates the two homes, locks them, repairs the requested
 * one and reads both registrations, h from the requested home and g from the default one.
 * effective_lifecycle and next_registration then decide from these what to write,
 * follow_new_payload moves a persistent home's autostart to the new payload, and write_both stores
 * the result. The locks must be held from before the reads until after the writes.
 * runtime_setup_operation wraps this for a text argument and a JSON answer.
 */
#include "runtime/setup.hpp"

#include <filesystem>
#include <utility>
#include <vector>

#include "common/secret.hpp"
#include "home/home_inspection.hpp"
#include "home/record_writer.hpp"
#include "home/repair.hpp"
#include "home/runtime_home.hpp"
#include "home/uuid.hpp"
#include "json/reader.hpp"
#include "json/text.hpp"
#include "protection/held_folder.hpp"
#include "protection/identities.hpp"
#include "protection/record_files.hpp"
#include "records/forms.hpp"
#include "records/host_args.hpp"
#include "records/paths.hpp"
#include "registration/registration_bridge.hpp"
#include "registration/versions.hpp"
#include "service/autostart.hpp"
#include "service/service_config.hpp"

namespace vorn::registration {
namespace {

using installed_files::InstalledRuntime;
using runtime::ErrorKind;
using runtime::RuntimeCheckCode;

std::unexpected<IoError> generic() { return std::unexpected(registration_unavailable()); }

// Drops the cause, so the caller sees one registration error whichever step failed.
IoResult<void> or_generic(const IoResult<void>& result) {
  if (!result) return generic();
  return {};
}

// The detail is both versions split by a space, registered first: "1.4.0 1.3.0" for a registered
// 1.4.0 and an installed 1.3.0.
IoError downgrade_refused(std::string_view registered, std::string_view installed) {
  return runtime::runtime_error(RuntimeCheckCode::DowngradeRefused,
                                std::string(registered) + " " + std::string(installed));
}

// Step 5 of the decision: every existing version parses when a downgrade is
// permitted, and none is newer than the installed one when it is not.
IoResult<void> check_versions(const std::vector<const RuntimeDescriptor*>& existing, std::string_view installed,
                              bool downgrade) {
  for (const RuntimeDescriptor* d : existing) {
    const std::string& version = d->app_version;
    if (downgrade) {
      if (!parse_version(version) || !parse_version(installed)) return generic();
    } else if (!version_not_greater(version, installed)) {
      // A version that is neither "not greater" nor "greater" cannot be compared, and ends in the
      // general error instead of being called a downgrade.
      if (version_greater(version, installed)) return std::unexpected(downgrade_refused(version, installed));
      return generic();
    }
  }
  return {};
}

// A registration read from a home, parsed and held against the payload and the
// requested home; its bytes are wiped when it goes.
IoResult<std::optional<RuntimeDescriptor>> candidate_registration(const home::HomeInspection& inspection,
                                                                  std::size_t index,
                                                                  const InstalledRuntime& installed,
                                                                  std::string_view home) {
  auto bytes = home::read_local_runtime_descriptor(inspection, index);
  if (!bytes) return generic();
  // A home without a registration is acceptable; one that is there must parse and bind.
  if (!*bytes) return std::nullopt;
  RuntimeDescriptor descriptor = VORN_TRY(parse_runtime_descriptor((*bytes)->view()));
  VORN_TRY_VOID(check_registration_binding(descriptor, installed, home));
  return descriptor;
}

// The pointer borrows from the optional and is valid while that lives unchanged.
const RuntimeDescriptor* pointer(const std::optional<ReadRegistration>& read) {
  return read ? &read->descriptor : nullptr;
}

// Step 18: a persistent home moved to a new payload takes its logon task along,
// after the previous payload is proven to be the one the registration names.
IoResult<void> follow_new_payload(const std::optional<ReadRegistration>& h, const std::optional<ReadRegistration>& g,
                                  const RuntimeDescriptor& next, bool service_ready,
                                  const protection::HeldFolder& requested_local,
                                  const protection::HeldFolder& default_local, const InstalledRuntime& installed) {
  const RuntimeDescriptor* moved = nullptr;
  const protection::HeldFolder* moved_home = &requested_local;
  // The requested home's registration is looked at first; the default home's counts when the first
  // is absent or already equal to next.
  if (h && h->descriptor != next) {
    moved = &h->descriptor;
  } else if (g && g->descriptor != next) {
    moved = &g->descriptor;
    moved_home = &default_local;
  }
  if (!moved && !h) return generic();
  const RuntimeDescriptor& previous = moved ? *moved : h->descriptor;
  if (!service_ready && previous.lifecycle != Lifecycle::persistent) return generic();

  const std::filesystem::path manifest(previous.manifest_path);
  // The payload root is the folder holding the manifest: "/opt/app/manifest.json" gives
  // "/opt/app". A bare file name has no parent, and "/manifest.json" would make the filesystem
  // root the payload, so both are refused.
  if (!manifest.has_parent_path() || manifest.parent_path() == manifest.root_path()) return generic();
  const InstalledRuntime previous_runtime =
      VORN_TRY(installed_files::verify_installed_runtime_for_setup(manifest.parent_path().string()));
  VORN_TRY_VOID(or_generic(check_registration_exact(previous, previous_runtime, requested_local.home)));
  // With the service ready there is no autostart entry to rebind, but the previous payload has
  // been proven all the same.
  if (service_ready) return {};
  const RegistrationBinding binding{daemon_executable_path(previous_runtime), previous_runtime, requested_local,
                                    *moved_home, previous, true};
  return service::rebind_autostart_for_payload(binding, installed);
}

// The requested home is written first. If the second write fails, the homes differ, and a later
// run accepts that state because next equals the requested home's copy.
IoResult<void> write_both(const protection::HeldFolder& requested_local, const protection::HeldFolder& default_local,
                          bool same_object, const RuntimeDescriptor& next) {
  const WipedText text{VORN_TRY(serialize_runtime_descriptor(next))};
  VORN_TRY_VOID(or_generic(home::write_record_file(requested_local, protection::RecordKind::Runtime, text.text)));
  // Both paths lead to the same folder, so one write covers both.
  if (same_object) return {};
  return or_generic(home::write_record_file(default_local, protection::RecordKind::Runtime, text.text));
}

}  // namespace

// An existing registration outranks the request, and persistent on either side outranks
// everything: home manual with registry persistent gives persistent, and home manual with desktop
// requested gives manual.
IoResult<Lifecycle> effective_lifecycle(Lifecycle requested, const RuntimeDescriptor* home,
                                        const RuntimeDescriptor* registry) {
  const auto persistent = [](const RuntimeDescriptor* d) { return d && d->lifecycle == Lifecycle::persistent; };
  if (persistent(home) || persistent(registry)) return Lifecycle::persistent;
  // Persistent cannot be gained by asking for it; one of the registrations must already have it.
  if (requested == Lifecycle::persistent) return generic();
  if (home) return home->lifecycle;
  if (registry) return registry->lifecycle;
  return requested;
}

IoResult<RuntimeDescriptor> next_registration(const RuntimeDescriptor* h, const RuntimeDescriptor* g,
                                              const InstalledRuntime& installed, std::string_view home,
                                              Lifecycle lifecycle, const std::optional<DowngradePermission>& permission) {
  std::vector<const RuntimeDescriptor*> existing;
  for (const RuntimeDescriptor* d : {h, g}) {
    if (!d) continue;
    // Both sides must bind to this payload and home before their versions or ids are used.
    VORN_TRY_VOID(check_registration_binding(*d, installed, home));
    existing.push_back(d);
  }
  // First registration of this home: a new install id is made, and there is no version to compare.
  if (existing.empty()) {
    const auto id = home::new_uuid_text();
    if (!id) return generic();
    return build_runtime_descriptor(installed, home, *id, lifecycle);
  }

  const std::string& installed_version = installed.manifest.app_version;
  // The newer of the two versions speaks for the pair: 1.2.0 and 1.4.0 give 1.4.0. With one side
  // present, existing.front() is that side.
  const std::string& registered =
      h && g ? (version_greater(g->app_version, h->app_version) ? g->app_version : h->app_version)
             : existing.front()->app_version;
  bool downgrade = false;
  if (version_greater(registered, installed_version)) {
    // A permission covers exactly one step, as both texts must match: one for 1.4.0 to 1.3.0 does
    // not allow 1.5.0 to 1.3.0.
    if (!permission || permission->expect_registered != registered ||
        permission->expect_installed != installed_version) {
      return std::unexpected(downgrade_refused(registered, installed_version));
    }
    downgrade = true;
  }
  VORN_TRY_VOID(check_versions(existing, installed_version, downgrade));

  if (h && g) {
    if (!same_registration_identity(*h, *g)) return generic();
    RuntimeDescriptor next = VORN_TRY(build_runtime_descriptor(installed, home, h->install_id, lifecycle));
    // Two copies that differ are accepted if one already equals the result, as after an
    // interrupted write, or if a downgrade was permitted. Otherwise it is unclear which copy to
    // trust, and setup stops.
    if (*h == *g || next == *h || next == *g || downgrade) return next;
    return generic();
  }
  const RuntimeDescriptor& only = *existing.front();
  RuntimeDescriptor next = VORN_TRY(build_runtime_descriptor(installed, home, only.install_id, lifecycle));
  // With a single registration, the rebuilt descriptor must equal it, so this path copies a
  // registration to the other home but does not change it.
  if (next != only) return generic();
  return next;
}

// Finds the install id in a pending sign-in record. Whatever goes wrong gives nullopt, so a
// damaged record does not stop setup.
std::optional<std::string> leftover_install_id(std::string_view home) {
  auto cloud = protection::open_protected(home, "cloud", false);
  if (!cloud) return std::nullopt;
  auto bytes = protection::read_record_file(*cloud, protection::RecordKind::AuthPending);
  if (!bytes || !*bytes) return std::nullopt;
  auto value = json::parse_json_value((*bytes)->view());
  (*bytes)->release();
  if (!value) return std::nullopt;
  const json::JsonValue* member = value->find("install_id");
  const std::string* text = member ? member->as_text() : nullptr;
  if (!text || !records::is_uuid_v4_text(*text)) return std::nullopt;
  return *text;
}

IoResult<SetupResult> setup_runtime_home(std::string_view payload_root, std::string_view home, Lifecycle requested,
                                         const std::optional<DowngradePermission>& permission) {
  (void)protection::set_process_default_owner();
  auto loaded = installed_files::load_installed_runtime(payload_root, installed_files::MainExecutable::Daemon);
  if (!loaded) return generic();
  const InstalledRuntime installed = std::move(*loaded);
  const auto default_home = home::default_runtime_home();
  if (!default_home) return generic();
  VORN_TRY_VOID(or_generic(installed_files::recheck_installed_runtime(installed)));

  {
    // The block ends the inspection before the homes are created and locked below.
    auto inspection = home::inspect_home_candidates(*default_home, home);
    if (!inspection) return std::unexpected(runtime::with_check_denied(std::move(inspection).error(), "home.setup"));
    // Candidates: the default home first, then the requested one.
    for (const std::size_t index : {std::size_t{0}, std::size_t{1}}) {
      // The descriptor is discarded and just a failure matters: a registration that does not fit
      // stops setup before the repair below changes anything.
      VORN_TRY(candidate_registration(*inspection, index, installed, home));
    }
    VORN_TRY_VOID(or_generic(home::repair_flagged_objects(*inspection, installed)));
  }

  auto created = home::create_runtime_home(home);
  if (!created) return std::unexpected(runtime::with_check_denied(std::move(created).error(), "home.setup"));
  auto created_default = home::create_runtime_home(*default_home);
  if (!created_default) {
    return std::unexpected(runtime::with_check_denied(std::move(created_default).error(), "home.setup"));
  }
  const protection::HeldFolder requested_local = std::move(*created);
  const protection::HeldFolder default_local = std::move(*created_default);
  // Held in a local until the function returns, so the reads, the decision and both writes happen
  // under the same locks.
  const RegistrationLocks locks = VORN_TRY(lock_registration_homes(requested_local, default_local));
  VORN_TRY_VOID(or_generic(installed_files::recheck_installed_runtime(installed)));

  if (auto held_home = protection::open_protected(requested_local.home, std::nullopt, false)) {
    home::create_cloud_and_device_folders(*held_home);
  }
  IoResult<void> repaired;
  // A desktop request gets the tolerant repair and no permission migration; manual and persistent
  // requests get both the migration and the tree repair.
  if (requested != Lifecycle::desktop) {
    home::migrate_data_folder_permissions(requested_local);
    repaired = home::repair_home_tree(requested_local.home, true);
  } else {
    repaired = home::repair_home_tolerant(requested_local);
  }
  if (!repaired) return std::unexpected(runtime::with_check(std::move(repaired).error(), "home.repair"));

  // Read afresh under the locks; the candidates read earlier served just as a check.
  const std::optional<ReadRegistration> h = VORN_TRY(read_registration(requested_local));
  const std::optional<ReadRegistration> g = VORN_TRY(read_registration(default_local));
  const Lifecycle lifecycle = VORN_TRY(effective_lifecycle(requested, pointer(h), pointer(g)));
  // Taken before the service status can raise next to persistent, so a home that becomes
  // persistent just below does not go through follow_new_payload.
  const bool was_persistent = lifecycle == Lifecycle::persistent;
  RuntimeDescriptor next =
      VORN_TRY(next_registration(pointer(h), pointer(g), installed, requested_local.home, lifecycle, permission));

  std::optional<std::string> orphaned;
  // With neither home registered, next carries a new id, and an older id in the sign-in record is
  // reported to the caller as orphaned.
  if (!h && !g) {
    orphaned = leftover_install_id(requested_local.home);
    if (orphaned == next.install_id) orphaned.reset();
  }

  const service::ServiceSpec spec{next.install_id, requested_local.home, daemon_executable_path(installed),
                                  std::string(service::kServiceNamePrefix) + next.install_id};
  // The service name is built from the install id, so the query concerns this installation's own
  // service.
  const bool service_ready = service::runtime_service_status(spec).second == service::ServerStatus::ready;
  if (service_ready) next.lifecycle = Lifecycle::persistent;

  if (was_persistent) {
    VORN_TRY_VOID(follow_new_payload(h, g, next, service_ready, requested_local, default_local, installed));
  }
  // Last look at the payload before the descriptor that names it is written.
  VORN_TRY_VOID(or_generic(installed_files::recheck_installed_runtime(installed)));
  VORN_TRY_VOID(write_both(requested_local, default_local, locks.same_object, next));
  return SetupResult{next.install_id, default_local.home + "/local/runtime.json", std::move(orphaned)};
}

IoResult<SetupResult> runtime_setup(std::string_view home, Lifecycle requested,
                                    const std::optional<DowngradePermission>& permission) {
  const std::string root = VORN_TRY(daemon_payload_root());
  return setup_runtime_home(root, home, requested, permission);
}

// A bad argument or bad expectations give the runtime error, while errors from the setup itself
// pass through unchanged.
IoResult<std::string> runtime_setup_operation(std::string_view argument) {
  const auto refused = [] { return std::unexpected(runtime::runtime_unavailable_error()); };
  const auto setup = records::read_host_argument<records::Setup>(argument);
  if (!setup) return refused();
  const auto expectations = records::check_setup_expectations(*setup);
  if (!expectations) return refused();
  std::optional<DowngradePermission> permission;
  // Without expectations the permission stays empty, and a downgrade is refused.
  if (*expectations) permission = DowngradePermission{(*expectations)->registered, (*expectations)->installed};
  const SetupResult result = VORN_TRY(runtime_setup(setup->home, setup->lifecycle, permission));
  // Keys in byte order; the path may hold bytes that are not UTF-8.
  std::string out = R"({"installId":)";
  json::append_quoted(out, result.install_id);
  // The key is left out when there is no orphan, instead of being written as null.
  if (result.orphaned_install_id) {
    out += R"(,"orphanedInstallId":)";
    json::append_quoted(out, *result.orphaned_install_id);
  }
  out += R"(,"registryFile":)";
  json::append_quoted(out, records::lossy_utf8(result.registry_file));
  out += '}';
  return out;
}

}  // namespace vorn::registration
