/*
 * Issues, rechecks and releases leases on the installed payload that the running host belongs to.
 * Preparing derives the folder from the running executable, loads and checks the payload there,
 * and stores it in the shared table under a fresh UUID. The caller then passes that handle to the
 * other two calls, which work on the stored entry under the table's lock. A failed step returns
 * its error at once, and no lease is stored.
 */
#include "cli/cli_lease.hpp"

#include <algorithm>

#include "home/uuid.hpp"
#include "installed_files/installed_runtime.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "native_peer/handle_tables.hpp"
#include "platform/constants.hpp"
#include "platform/known_folders.hpp"
#include "records/forms.hpp"
#include "registration/registration.hpp"

namespace vorn::cli {
namespace {

auto refused() { return std::unexpected(runtime::runtime_unavailable_error()); }

// The payload folder of the running host, which must be named exactly "vorn". A
// folder path that is not UTF-8 could not be handed back as text: refused too.
IoResult<std::string> host_payload_folder() {
  // The folder comes from the running executable and not from an argument or the working
  // directory, so a caller cannot point the check at another payload.
  const auto executable = platform::running_executable();
  if (!executable || executable->filename().string() != platform::kRuntimeHostExecutable ||
      !executable->has_parent_path()) {
    return refused();
  }
  std::string folder = executable->parent_path().string();
  if (folder.empty() || !records::is_valid_utf8(folder)) return refused();
  return folder;
}

// An entry of size zero does not count as shipping the module.
bool ships_cli_module(const records::RuntimeManifest& manifest) {
  return std::any_of(manifest.resources.begin(), manifest.resources.end(),
                     [](const records::FileRef& file) { return file.path == kCliModuleName && file.size != 0; });
}

}  // namespace

IoResult<std::string> runtime_cli_prepare() {
  const std::string folder = VORN_TRY(host_payload_folder());
  auto installed = VORN_TRY(installed_files::load_installed_runtime(folder, installed_files::MainExecutable::Cli));
  if (!ships_cli_module(installed.manifest)) return refused();
  // Taken now because `installed` is moved into the table further down.
  const std::string daemon = registration::daemon_executable_path(installed);
  std::string handle = VORN_TRY(home::new_uuid_text());
  // Checked again right before it is stored, since files could have changed after the load. This
  // runs before the table is locked, so other leases do not wait for it.
  VORN_TRY_VOID(installed_files::recheck_installed_runtime(installed));
  {
    // The block ends the lock before the reply is built. When the insert fails, the error goes
    // back and the handle is never handed out.
    auto table = VORN_TRY(native_peer::lock_cli_table());
    VORN_TRY_VOID(native_peer::cli_table_insert(*table, handle, std::move(installed)));
  }
  return json::to_compact_text(json::JsonObjectBuilder().put("daemon", daemon).put("handle", handle).finish());
}

IoResult<void> runtime_cli_assert(std::string_view handle) {
  auto table = VORN_TRY(native_peer::lock_cli_table());
  // The pointer leads into the table, so the lock must be held until the recheck is done;
  // otherwise another thread could release the lease in between.
  const installed_files::InstalledRuntime* installed = native_peer::cli_table_find(*table, handle);
  if (!installed) return refused();
  return installed_files::recheck_installed_runtime(*installed);
}

IoResult<void> runtime_cli_release(std::string_view handle) {
  // Only a failure to lock the table is reported; the result of the removal is dropped, so
  // releasing twice gives success both times.
  auto table = VORN_TRY(native_peer::lock_cli_table());
  (void)native_peer::cli_table_take(*table, handle);  // the lease is released here
  return {};
}

}  // namespace vorn::cli
