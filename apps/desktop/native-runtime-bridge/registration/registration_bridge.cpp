/*
 * Connects the registration rules to the files on disk: it reads runtime.json from a home's
 * "local" folder, finds the payload beside the running daemon, and locks the homes involved.
 * Opening a home loads the payload, checks the home's own record against it, then reads the
 * default home's copy. The result can hand out a binding, which is rechecked against fresh reads
 * while work relies on it. The locks are taken separately, by a function that none of the others
 * here calls.
 */
#include "registration/registration_bridge.hpp"

#include <algorithm>
#include <array>

#include "platform/constants.hpp"
#include "home/runtime_home.hpp"
#include "platform/known_folders.hpp"
#include "protection/record_files.hpp"

namespace vorn::registration {

using runtime::ErrorKind;

// Has three outcomes that callers must tell apart: an error for a failed read or unparsable bytes,
// an empty optional for an absent file, and the descriptor together with its bytes.
IoResult<std::optional<ReadRegistration>> read_registration(const HeldFolder& local) {
  auto bytes = protection::read_record_file(local, protection::RecordKind::Runtime);
  if (!bytes) return std::unexpected(runtime::with_check_denied(std::move(bytes).error(), "descriptor.read"));
  if (!*bytes) return std::nullopt;
  auto descriptor = VORN_TRY(parse_runtime_descriptor((*bytes)->view()));
  return ReadRegistration{std::move(descriptor), std::move(**bytes)};
}

IoResult<ReadRegistration> require_registration(const HeldFolder& local) {
  auto registration = VORN_TRY(read_registration(local));
  if (!registration) return std::unexpected(registration_unavailable());
  return std::move(*registration);
}

IoResult<void> check_registration_unchanged(const HeldFolder& local, const ReadRegistration& first) {
  const auto again = VORN_TRY(read_registration(local));
  // Compares the raw bytes, not the parsed fields, so even a rewrite that left the fields equal
  // would count as a change.
  if (!again || again->bytes.view() != first.bytes.view()) return std::unexpected(registration_unavailable());
  return {};
}

IoResult<void> recheck_binding(const RegistrationBinding& binding) {
  VORN_TRY_VOID(installed_files::recheck_installed_runtime(binding.installed));
  // The folder is opened again by its path and the record read anew, so the comparison below is
  // with what is there now.
  const HeldFolder local = VORN_TRY(protection::open_protected(binding.registry_home.home, "local", false));
  const auto registration = VORN_TRY(read_registration(local));
  if (!registration || registration->descriptor != binding.descriptor) {
    return std::unexpected(registration_unavailable());
  }
  // The exact check rebuilds the record and so rechecks the payload a second time, after the
  // registration was read.
  return check_registration_exact(binding.descriptor, binding.installed, binding.requested_home.home);
}

// The binding refers to this object's payload and folder instead of copying them, so this object
// must stay alive and in place while the binding is used. The daemon path and the descriptor are
// copies.
RegistrationBinding HomeRegistrations::binding(bool may_change_autostart) const {
  return RegistrationBinding{daemon_executable_path(installed), installed, local, local, own.descriptor,
                             may_change_autostart};
}

IoResult<HomeRegistrations> open_home_registrations(std::string_view home) {
  const std::string root = VORN_TRY(daemon_payload_root());
  auto installed = VORN_TRY(installed_files::load_installed_runtime(root, installed_files::MainExecutable::Daemon));
  auto local = VORN_TRY(protection::open_protected(home, "local", false));
  auto own = VORN_TRY(require_registration(local));
  VORN_TRY_VOID(check_registration_binding(own.descriptor, installed, local.home));
  // Must come before the exact check, which fails on any version difference with the generic
  // error. With 2.1.0 registered and 2.0.0 installed, the caller gets DowngradeRefused because
  // this line runs first.
  VORN_TRY_VOID(refuse_downgrade(own.descriptor.app_version, installed.manifest.app_version));
  VORN_TRY_VOID(check_registration_exact(own.descriptor, installed, local.home));
  auto default_home = VORN_TRY(home::default_runtime_home());
  auto registry_local = VORN_TRY(protection::open_protected(default_home, "local", false));
  // The default home's copy has to exist and parse, but it is not checked against the payload
  // here.
  auto registry = VORN_TRY(require_registration(registry_local));
  return HomeRegistrations{std::move(installed),    std::move(local),          std::move(own),
                           std::move(default_home), std::move(registry_local), std::move(registry)};
}

IoResult<std::string> daemon_payload_root() {
  const auto executable = platform::running_executable();
  if (!executable) {
    return std::unexpected(runtime::with_check(IoError(ErrorKind::NotFound, "running executable unavailable"),
                                               "payload.root"));
  }
  const auto refused = [] {
    return std::unexpected(
        runtime::with_check_denied(runtime::runtime_unavailable_error(), "payload.root"));
  };
  // The file name must match in full and in letter case; a renamed daemon is refused, since its
  // folder is taken as the payload root.
  if (executable->filename().string() != platform::kDaemonExecutable || !executable->has_parent_path()) {
    return refused();
  }
  const std::string root = executable->parent_path().string();
  if (root.empty()) return refused();
  return root;
}

// Opens both lock files before locking either, because their identities decide how many locks to
// take and in which order.
IoResult<RegistrationLocks> lock_registration_homes(const HeldFolder& requested_local,
                                                    const HeldFolder& default_local) {
  struct Opened {
    protection::FileIdentity identity;
    home::ObjectHandle file;
  };
  const auto open = [](const HeldFolder& local) -> IoResult<Opened> {
    auto file = home::open_runtime_lock_file(local);
    if (!file) return std::unexpected(registration_unavailable());
    const auto identity = protection::file_identity(*file);
    if (!identity) return std::unexpected(registration_unavailable());
    return Opened{*identity, std::move(*file)};
  };
  std::vector<Opened> files;
  files.push_back(VORN_TRY(open(requested_local)));
  files.push_back(VORN_TRY(open(default_local)));
  RegistrationLocks result;
  result.same_object = files[0].identity == files[1].identity;
  // When both homes lead to one file, the second handle is dropped so that the file is locked
  // once.
  if (result.same_object) files.pop_back();
  // A fixed order keeps two processes that name the same homes in opposite roles from each taking
  // one lock and then both failing on the other. Files (7, 20) and (7, 5) are locked as (7, 5),
  // then (7, 20), whichever was requested.
  std::sort(files.begin(), files.end(), [](const Opened& a, const Opened& b) {
    return std::pair(a.identity.volume_serial, a.identity.file_index) <
           std::pair(b.identity.volume_serial, b.identity.file_index);
  });
  for (Opened& opened : files) {
    auto lock = home::lock_file_exclusive(std::move(opened.file));
    // A failure on the second file discards the result along with the first lock, so the caller
    // never receives a partial set.
    if (!lock) return std::unexpected(registration_unavailable());
    result.locks.push_back(std::move(*lock));
  }
  return result;
}

}  // namespace vorn::registration
