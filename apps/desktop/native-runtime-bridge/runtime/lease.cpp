/*
 * Admits a daemon to a runtime home and keeps the result in one process-wide slot. admit_daemon
 * checks the payload, the folder and the registration, takes the file lock, reads the registration
 * again under it, checks how the process was started and then fills the slot. From then on
 * check_held_lease compares the disk with what the slot holds and marks the lease revoked on a
 * mismatch. prepare_runtime joins admission to the home's repair. The slot's own lock guards its
 * content, so a function that locks it must not be called while a guard is still alive.
 */
#include "runtime/lease.hpp"

#include <utility>

#include "home/repair.hpp"
#include "home/runtime_home.hpp"

#include "home/uuid.hpp"
#include "json/text.hpp"
#include "platform/process.hpp"
#include "protection/identities.hpp"
#include "protection/record_files.hpp"
#include "registration/registration_bridge.hpp"
#include "service/autostart.hpp"

namespace vorn::runtime {
namespace {

using records::Lifecycle;

constexpr std::string_view kUnavailable = kRuntimeUnavailable;
// An argument with this prefix counts as a start flag, so an unknown value after it is refused
// instead of ignored.
constexpr std::string_view kStartFlag = "--vorn-internal=";

IoError poisoned() { return IoError(ErrorKind::Other, std::string(kLeasePoisoned)); }

// For failures with no underlying error to pass on, such as an absent file or a mismatch; the
// check name tells which step failed.
std::unexpected<IoError> plainly(FixedText check) {
  return std::unexpected(plain_failure(kUnavailable, check));
}
std::unexpected<IoError> admission_plainly(FixedText check) {
  return std::unexpected(plain_failure(registration::kRegistrationUnavailable, check));
}

// Lets a success through unchanged and puts the step's name on an error, so it can sit inside
// VORN_TRY.
template <class T>
IoResult<T> checked(IoResult<T> result, FixedText check) {
  if (!result) return std::unexpected(with_check(std::move(result).error(), check));
  return result;
}
template <class T>
IoResult<T> denied(IoResult<T> result, FixedText check) {
  if (!result) return std::unexpected(with_check_denied(std::move(result).error(), check));
  return result;
}

// Matches the whole argument, so trailing text after a known flag gives nullopt. Two spellings
// lead to persistent, and none leads to desktop.
std::optional<Lifecycle> flag_mode(std::string_view flag) {
  if (flag == "--vorn-internal=manual-start-v1") return Lifecycle::manual;
  if (flag == "--vorn-internal=service-start-v1" || flag == "--vorn-internal=persistent-start-v1") {
    return Lifecycle::persistent;
  }
  return std::nullopt;
}

// Step 7 of admission: the registration read again under the lock is the one read
// before, byte for byte, and still exact.
IoResult<records::RuntimeDescriptor> reread_under_lock(const protection::HeldFolder& local,
                                                       const registration::ReadRegistration& first,
                                                       const installed_files::InstalledRuntime& installed) {
  auto again = VORN_TRY(registration::read_registration(local));
  // An absent file fails like a changed one. Raw bytes are compared, so a rewrite with equal
  // fields but other spacing is refused too.
  if (!again || again->bytes.view() != first.bytes.view()) return admission_plainly("admit.descriptor");
  VORN_TRY_VOID(registration::check_registration_exact(again->descriptor, installed, local.home));
  return std::move(again->descriptor);
}

// Needs lease.instance to be set. The file is parsed before the comparison, so here the fields
// count and not the layout of the text.
IoResult<void> verify_instance(const RuntimeLease& lease) {
  auto bytes = checked(protection::read_record_file(lease.home, protection::RecordKind::RuntimeInstance),
                       "lease.instance");
  if (!bytes) return std::unexpected(std::move(bytes).error());
  if (!*bytes) return plainly("lease.instance");
  const auto instance = records::RuntimeInstance::from_json((*bytes)->view());
  if (!instance || *instance != *lease.instance) return plainly("lease.instance");
  return {};
}

}  // namespace

ProcessLease& process_lease() {
  static ProcessLease slot("lease state");
  return slot;
}

IoError plain_failure(std::string_view message, FixedText check) {
  return with_check_denied(IoError(ErrorKind::PermissionDenied, std::string(message)), check);
}

// The lease comes in by value, so on an early return the parameter's destructor closes its
// handles, while a lease already in the slot stays untouched.
IoResult<void> install_process_lease(RuntimeLease lease) {
  auto slot = process_lease().lock();
  if (!slot) return std::unexpected(poisoned());
  if (**slot) return std::unexpected(IoError(ErrorKind::AlreadyExists, "process lease already active"));
  **slot = std::move(lease);
  return {};
}

IoResult<void> release_process_lease() {
  // Declared outside the block so that the lease is destroyed after the slot's guard is gone.
  std::optional<RuntimeLease> taken;
  {
    auto slot = process_lease().lock();
    if (!slot) return std::unexpected(poisoned());
    // Exchanging with nullopt really empties the slot; a plain move would leave the optional
    // engaged with a moved-from lease.
    taken = std::exchange(**slot, std::nullopt);
  }
  return {};  // `taken` closes its handles, which releases the runtime lock
}

IoResult<void> verify_runtime_lease(const RuntimeLease& lease) {
  // Revocation is tested before the disk is touched, so a revoked lease fails even if its files
  // are back as they were.
  if (lease.revoked) return plainly("lease.revoked");
  VORN_TRY_VOID(checked(installed_files::recheck_installed_runtime(lease.installed), "lease.payload"));
  const protection::HeldFolder local =
      VORN_TRY(checked(protection::open_protected(lease.home.home, "local", false), "lease.home"));
  const protection::ObjectHandle lock_file = VORN_TRY(checked(home::open_runtime_lock_file(local), "lease.lock"));
  const auto now = VORN_TRY(checked(protection::file_identity(lock_file), "lease.lock"));
  const auto held = VORN_TRY(checked(protection::file_identity(lease.lock.file), "lease.lock"));
  // A file lock belongs to the opened file, not to its name. If the lock file were replaced,
  // another process could lock the new one while this one still holds the old, so both identities
  // must agree.
  if (now != held) return plainly("lease.lock");

  auto bytes = checked(protection::read_record_file(local, protection::RecordKind::Runtime), "lease.descriptor");
  if (!bytes) return std::unexpected(std::move(bytes).error());
  if (!*bytes) return plainly("lease.descriptor");
  const auto descriptor =
      VORN_TRY(checked(registration::parse_runtime_descriptor((*bytes)->view()), "lease.descriptor"));
  if (descriptor != lease.descriptor) return plainly("lease.descriptor");
  // Before publication there is no instance to compare, and the record is not looked at.
  if (lease.instance) VORN_TRY_VOID(verify_instance(lease));
  // The payload is checked a second time to catch a change made while the other checks ran.
  return checked(installed_files::recheck_installed_runtime(lease.installed), "lease.payload");
}

IoResult<void> check_held_lease(ProcessLease::Guard& slot) {
  if (!*slot) return plainly("lease.absent");
  auto verified = verify_runtime_lease(**slot);
  // Any failure revokes, a failed read as much as a real mismatch, so a later call cannot succeed
  // by retrying.
  if (!verified) (*slot)->revoked = true;
  return verified;
}

// With the flag "--vorn-internal=manual-start-v1", manual gives true and persistent false. With no
// flag, manual and desktop give true and persistent false.
bool start_mode_allows(Lifecycle lifecycle, const std::vector<std::string>& args) {
  std::optional<std::string_view> flag;
  for (const std::string& arg : args) {
    // Applies to each argument reached, not just to flags.
    if (!json::is_valid_utf8(arg)) return false;
    if (arg.size() < kStartFlag.size() || !arg.starts_with(kStartFlag)) continue;
    if (flag) return false;
    flag = arg;
  }
  if (!flag) return lifecycle != Lifecycle::persistent;
  const auto mode = flag_mode(*flag);
  return mode && *mode == lifecycle;
}

IoResult<void> admit_daemon(std::string_view payload_root, std::string_view home) {
  installed_files::InstalledRuntime installed = VORN_TRY(denied(
      installed_files::load_installed_runtime(payload_root, installed_files::MainExecutable::Daemon), "admit.payload"));
  VORN_TRY_VOID(denied(installed_files::recheck_installed_runtime(installed), "admit.payload"));
  protection::HeldFolder local = VORN_TRY(denied(protection::open_protected(home, "local", false), "admit.home"));

  auto first = registration::read_registration(local);
  if (!first) return std::unexpected(with_check(std::move(first).error(), "admit.descriptor"));
  if (!*first) return admission_plainly("admit.descriptor");
  const records::RuntimeDescriptor& d = (*first)->descriptor;
  // Grouped so that the three checks share one check name. The downgrade check comes before the
  // exact one, so its error wins where both would fail.
  const auto bound = [&]() -> IoResult<void> {
    VORN_TRY_VOID(registration::check_registration_binding(d, installed, local.home));
    VORN_TRY_VOID(registration::refuse_downgrade(d.app_version, installed.manifest.app_version));
    return registration::check_registration_exact(d, installed, local.home);
  };
  VORN_TRY_VOID(checked(bound(), "admit.binding"));

  protection::ObjectHandle lock_file = VORN_TRY(denied(home::open_runtime_lock_file(local), "admit.lock"));
  home::RuntimeLock lock = VORN_TRY(denied(home::lock_file_exclusive(std::move(lock_file)), "admit.lock"));
  // The first read happened without the lock, so the file may have changed since; the descriptor
  // read here is the one the lease keeps.
  records::RuntimeDescriptor descriptor =
      VORN_TRY(checked(reread_under_lock(local, **first, installed), "admit.descriptor"));
  VORN_TRY_VOID(denied(installed_files::recheck_installed_runtime(installed), "admit.payload"));

  const auto args = platform::current_process_arguments();
  if (!args || !start_mode_allows(descriptor.lifecycle, *args)) return admission_plainly("admit.lifecycle");
  if (descriptor.lifecycle == Lifecycle::persistent) {
    // The same folder fills both home places; setup can pass two different folders there.
    const registration::RegistrationBinding binding{registration::daemon_executable_path(installed), installed, local,
                                                    local, descriptor, true};
    VORN_TRY_VOID(checked(service::check_autostart_binding(binding), "admit.autostart"));
  }
  home::CurrentProcess process = VORN_TRY(denied(home::describe_current_process(), "admit.process"));
  VORN_TRY_VOID(denied(installed_files::recheck_installed_runtime(installed), "admit.payload"));

  std::string generation = VORN_TRY(checked(home::new_uuid_text(), "admit.lease"));
  // The fields follow the member order of RuntimeLease: nullopt because no instance is published
  // yet, false because the lease starts unrevoked.
  return checked(install_process_lease(RuntimeLease{std::move(installed), std::move(descriptor), std::move(local),
                                                    std::move(process), std::move(generation), std::nullopt,
                                                    std::move(lock), false}),
                 "admit.lease");
}

IoResult<records::PreparedRuntime> prepare_runtime(std::string_view home) {
  (void)protection::set_process_default_owner();
  const std::string root = VORN_TRY(registration::daemon_payload_root());
  VORN_TRY_VOID(admit_daemon(root, home));

  // The lambda ends the guard's life before release_process_lease locks the same slot below.
  const auto prepared = []() -> IoResult<records::PreparedRuntime> {
    auto slot = process_lease().lock();
    if (!slot) return plainly("lease.state");
    // The slot was unlocked between admission and here, so the lease is checked again before the
    // home is changed.
    VORN_TRY_VOID(check_held_lease(*slot));
    const RuntimeLease& lease = ***slot;
    // Failing to open the home is passed over here; the repair below decides the outcome.
    if (auto held_home = protection::open_protected(lease.home.home, std::nullopt, false)) {
      home::create_cloud_and_device_folders(*held_home);
    }
    home::migrate_data_folder_permissions(lease.home);
    VORN_TRY_VOID(checked(home::repair_home_tree(lease.home.home, false), "home.repair"));
    return records::PreparedRuntime{lease.descriptor.install_id, lease.descriptor.home, lease.generation};
  }();
  // A failure to release is dropped so that the caller gets the error that caused it.
  if (!prepared) (void)release_process_lease();
  return prepared;
}

}  // namespace vorn::runtime
