/*
 * Decides whether a verified payload may use a data home and whether that home still waits for its
 * set-up. Payload checks are handed to installed_files, and the InstalledRuntime that loading
 * returns is the input of the later calls. check_data_folder verifies the payload again before it
 * looks at the home, then compares the recorded registration with the home it was given.
 * home_awaits_setup needs no payload and answers false whenever it cannot tell.
 */
#include "daemon/installed_payload.hpp"

#include "platform/no_follow.hpp"
#include "protection/held_folder.hpp"
#include "protection/inspect.hpp"
#include "protection/record_files.hpp"
#include "records/descriptor.hpp"

namespace vorn::desktop::daemon {
namespace {

using runtime::ErrorKind;
using runtime::RuntimeCheckCode;

// Tells a refusal that already names its runtime check code from a bare one, so that
// check_data_folder replaces only the bare one.
bool carries_check_code(const IoError& error) { return runtime::class_of(error) != RuntimeCheckCode::Unknown; }

// The registration of the home, as runtime.json records it.
IoResult<void> check_registration(std::string_view bytes, const std::string& home) {
  const auto descriptor = records::RuntimeDescriptor::from_json(bytes);
  if (!descriptor) return std::unexpected(IoError(ErrorKind::InvalidData, descriptor.error().text()));
  // The homes are compared as text, so the caller has to pass the same written form that was
  // recorded: "/a/b/" does not match "/a/b".
  if (descriptor->home != home) {
    return std::unexpected(IoError(ErrorKind::InvalidData, "runtime.json records the home " + descriptor->home));
  }
  if (descriptor->lifecycle == records::Lifecycle::persistent) {
    return std::unexpected(IoError(ErrorKind::InvalidData, "runtime.json records the lifecycle persistent"));
  }
  return {};
}

}  // namespace

IoResult<InstalledRuntime> load_installed_runtime(const std::filesystem::path& payload_folder) {
  return installed_files::verify_installed_runtime_for_setup(payload_folder.native());
}

IoResult<void> read_payload_manifest(const InstalledRuntime& runtime) {
  return installed_files::recheck_installed_runtime(runtime);
}

std::filesystem::path daemon_program_path(const InstalledRuntime& runtime) {
  return std::filesystem::path(runtime.folder.root) / runtime.manifest.daemon.path;
}

IoResult<void> check_data_folder(const InstalledRuntime& runtime, const std::filesystem::path& data_home) {
  VORN_TRY_VOID(read_payload_manifest(runtime));
  const std::string home = data_home.native();
  auto local = protection::open_protected(home, "local", false);
  if (!local) {
    // Three outcomes: a missing folder passes, since nothing is registered yet; a refusal without
    // a check code becomes HomeUnprotected; anything else, a coded refusal included, goes on
    // unchanged.
    IoError error = std::move(local).error();
    if (error.kind() == ErrorKind::NotFound) return {};
    if (error.kind() == ErrorKind::PermissionDenied && !carries_check_code(error)) {
      return std::unexpected(runtime::runtime_error(RuntimeCheckCode::HomeUnprotected, home));
    }
    return std::unexpected(std::move(error));
  }
  auto bytes = protection::read_record_file(*local, protection::RecordKind::Runtime);
  // Closed before the result is looked at, so that the failure path and the early return below
  // release the folder too.
  protection::close_held_folder(*local);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  // SecretBytes wipes what was read when it goes.
  if (!*bytes) return {};
  return check_registration((*bytes)->view(), home);
}

bool home_awaits_setup(const std::filesystem::path& data_home) {
  const auto folder = protection::open_no_follow(data_home.native());
  if (!folder || folder->kind() != protection::ObjectKind::folder) return false;
  const auto summary = protection::inspect_protection(*folder);
  // An owner-only home is protected already: the set-up has run, or someone did its work.
  if (!summary || !summary->mkdir_shape || summary->owner_only || summary->reparse_point || !summary->directory) {
    return false;
  }
  const auto local = protection::open_child_no_follow(*folder, "local");
  // A home without "local" cannot hold a registration, so it still waits; any other failure to
  // open it proves nothing and gives false.
  if (!local) return local.error().kind() == ErrorKind::NotFound;
  if (local->kind() != protection::ObjectKind::folder) return false;
  const auto registration = platform::object_status_at(local->fd(), "runtime.json");
  // Only ENOENT shows that the record is absent. An existing entry of any kind, or another error,
  // gives false.
  return !registration && registration.error().code == ENOENT;
}

}  // namespace vorn::desktop::daemon
