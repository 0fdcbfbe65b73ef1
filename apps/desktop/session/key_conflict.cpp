/*
 * Moves this installation to another device id while keeping its keys. The order matters: the new
 * pin is written first, and only then is an identity with that id appended to the in-memory chain,
 * so a failed write leaves the old id in use. resolve_key_conflict derives the id itself,
 * resolve_key_conflict_walk takes it from its caller, and both finish in publish_identity, which
 * ends by building the registration. restore_device_id goes back through the walk function with
 * the first remembered id.
 */
#include "session/key_conflict.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "device_identity/device_identity.hpp"
#include "device/device_keys.hpp"
#include "device/device_keys_file.hpp"
#include "device/device_pin.hpp"
#include "device/hardware_fingerprint.hpp"
#include "device/hardware_ids.hpp"
#include "device_identity/identity_check.hpp"
#include "device/utc_time.hpp"
#include "log/log.hpp"
#include "platform/constants.hpp"
#include "platform/files.hpp"
#include "records/forms.hpp"

namespace vorn::desktop::session {
namespace {

namespace fs = std::filesystem;
using device::DeviceIdentity;
using device::DevicePin;
using device::PinRead;

// This process's user, asked afresh: the cached hardware reading may be older than
// a change of user.
std::string user_scope() { return device::os_user_scope(::geteuid()); }

// Steps shared by both conflict paths once the new pin is written: the identity in
// use, under `device_id` with a second copy of its keys, becomes the current one.
std::optional<cloud::DeviceRegistration> publish_identity(SessionManager& manager, const std::string& device_id) {
  // The pin is already on disk when this runs, so an empty result from here on does not mean that
  // the stored id is unchanged.
  const auto in_use = device::ensure_device_identity(manager);
  if (!in_use) return std::nullopt;
  // The keys are duplicated and not moved, because the old identity stays in its cell, where
  // holders of an earlier reference may still use it.
  auto keys = device::duplicate_device_keys(in_use->get().keys);
  if (!keys) return std::nullopt;
  DeviceIdentity replaced{in_use->get().text, in_use->get().hw_hash, device_id, std::move(*keys)};
  if (!cache_device_identity(manager.identity(), std::move(replaced))) return std::nullopt;
  auto registration = build_device_registration(manager);
  if (!registration) return std::nullopt;
  return std::move(*registration);
}

std::string device_error_code(const device::IdentityLoadError& error) {
  if (!error.pin_failure) return "device.fingerprint_unavailable";
  // There is no default case, so a compiler can warn when a PinFailure value is added; the return
  // after the switch covers anything unlisted.
  switch (*error.pin_failure) {
    case device::PinFailure::damaged: return "device.pin_damaged";
    case device::PinFailure::unreadable: return "device.pin_io";
    case device::PinFailure::refused: return "device.pin_refused";
  }
  return "device.fingerprint_unavailable";
}

std::unexpected<cloud::CloudError> device_error(std::string code, std::string message) {
  return std::unexpected(cloud::CloudError{std::move(code), std::move(message), 0, std::nullopt});
}

}  // namespace

std::optional<cloud::DeviceRegistration> resolve_key_conflict(SessionManager& manager,
                                                              const DeviceIdentity& in_use) {
  // Only a version 1 pin that holds the id in use qualifies. This function writes version 2, so
  // after one success a further call stops here and does not change the id again.
  const PinRead app = device::read_app_device_pin(manager.secret_store().folder);
  if (app.kind != PinRead::Kind::pin || !app.pin || app.pin->v != 1 || app.pin->device_id != in_use.device_id) {
    return std::nullopt;
  }
  const std::string scope = user_scope();
  const auto own_id = device::user_device_id(in_use.hw_hash, scope);
  // When the derived id equals the pinned one, a new pin would change nothing, so the conflict
  // cannot be solved this way.
  if (!own_id || *own_id == app.pin->device_id) return std::nullopt;
  // The hardware hash and machine id are carried over from the old pin; the version, device id,
  // time and scope are new.
  const DevicePin pin{2, *own_id, app.pin->hw_hash, app.pin->machine_id,
                      device::utc_seconds_text(device::system_unix_seconds()), scope};
  if (auto written = device::write_app_device_pin(manager.secret_store(), pin); !written) {
    log::error(kLogTarget, "cannot save the new device id ({}); nothing changed", written.error());
    return std::nullopt;
  }
  log::warn(kLogTarget,
            "the cloud holds another OS user's key for this computer's device id; this OS user now has its own "
            "device id");
  return publish_identity(manager, *own_id);
}

std::optional<cloud::DeviceRegistration> resolve_key_conflict_walk(SessionManager& manager,
                                                                   const DeviceIdentity& in_use,
                                                                   std::string_view candidate) {
  const std::string scope = user_scope();
  // An id that cannot be derived compares unequal to the candidate, and the pin is then written as
  // version 1 without a scope.
  const bool own = device::user_device_id(in_use.hw_hash, scope) == candidate;
  const PinRead app = device::read_app_device_pin(manager.secret_store().folder);
  // Version and scope go together: 2 with this user's scope, 1 with none. The hardware hash comes
  // from the identity in use, since there may be no readable pin to copy from; the machine id is
  // then empty.
  const DevicePin pin{static_cast<std::uint8_t>(own ? 2 : 1), std::string(candidate), in_use.hw_hash,
                      app.pin ? app.pin->machine_id : std::string(),
                      device::utc_seconds_text(device::system_unix_seconds()),
                      own ? std::optional<std::string>(scope) : std::nullopt};
  if (auto written = device::write_app_device_pin(manager.secret_store(), pin); !written) {
    log::error(kLogTarget, "cannot save the device id ({}); nothing changed", written.error());
    return std::nullopt;
  }
  log::warn(kLogTarget, "the cloud holds this key under another device id; trying {}", candidate);
  return publish_identity(manager, pin.device_id);
}

void restore_device_id(SessionManager& manager, bool keep) {
  KxWalkState walk;
  {
    auto state = manager.lock_kx_walk();
    // Taking the state and resetting it in one step under the lock means a repeated call finds
    // nothing remembered. The lock is released before the file work below.
    walk = std::exchange(*state, KxWalkState{});
  }
  // The emptiness test also guards the call to front() below.
  if (keep || walk.keep || walk.remembered.empty()) return;
  // If `remembered` holds A then B and the identity now uses C, A is put back, not B.
  const std::string& before = walk.remembered.front();
  const auto in_use = device::ensure_device_identity(manager);
  if (!in_use || in_use->get().device_id == before) return;
  if (!resolve_key_conflict_walk(manager, in_use->get(), before)) {
    log::error(kLogTarget, "cannot restore the device id; it stays as the search left it");
  }
}

bool kept_keys_exist(const fs::path& store_folder, const fs::path& daemon_folder, std::string_view fingerprint) {
  // Checked before the name is built, so the fingerprint can bring no path separator into it.
  if (!records::is_lower_hex(fingerprint, 64)) return false;
  const std::string name = "keys.prev-" + std::string(fingerprint);
  // Any failure of stat, such as a folder that may not be searched, counts as no kept copy.
  struct stat st {};
  return ::stat((store_folder / (name + ".bin")).c_str(), &st) == 0 ||
         ::stat((daemon_folder / (name + ".json")).c_str(), &st) == 0;
}

Result<void, DeviceIdentity> cache_device_identity(device::IdentityChain& chain, DeviceIdentity identity) {
  // This is only a starting point: other threads may append meanwhile, and the loop below then
  // moves on to the cells they linked.
  device::IdentityCell* cell = &chain.current();
  if (cell->identity() == nullptr) return std::unexpected(std::move(identity));
  // Marked current before anyone can reach it: a mark is set only here and cleared
  // only by the appender of the cell's successor, so the last cell keeps its mark.
  auto made = std::make_unique<device::IdentityCell>();
  made->fill(std::move(identity));
  made->current.store(true, std::memory_order_release);
  device::IdentityCell* expected = nullptr;
  // The exchange succeeds only while `next` is null, so each cell gets one successor. If two
  // threads start at cell 1 and the first links cell 2, the second fails, receives cell 2 in
  // `expected` and tries again there, giving 1, 2, 3. The strong form is needed: a weak one may
  // fail spuriously and leave `expected` null, which would become `cell`.
  while (!cell->next.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
    // Another thread linked first: its cell is the current one to append to.
    cell = expected;
    // A failed exchange stored the pointer it found here; the next attempt must again expect null.
    expected = nullptr;
    // The new cell was not linked, so it still belongs to this thread and its identity can be
    // moved back to the caller.
    if (cell->identity() == nullptr) return std::unexpected(std::get<DeviceIdentity>(std::move(*made->take())));
  }
  made.release();  // the chain owns it now
  // Cleared only after the link, so for a moment two cells may be marked, but there is no moment
  // without a marked one.
  cell->current.store(false, std::memory_order_release);
  return {};
}

Result<void, std::string> clear_never_registered(SessionManager& manager) {
  (void)device::ensure_device_identity(manager);
  const device::SecretStore& store = manager.secret_store();
  const fs::path marker = store.folder / device::kNeverRegisteredFileName;
  if (::unlink(marker.c_str()) == 0) {
    // Without this flush a crash could bring the removed marker back.
    if (auto synced = store.ops->sync_folder(store.folder); !synced) return fail(std::move(synced.error()));
  } else if (const vorn::platform::OsError error = vorn::platform::last_os_error(); error.code != ENOENT) {
    return fail("cannot remove " + std::string(device::kNeverRegisteredFileName) + ": " + error.message());
  }
  // Reading through the store afterwards makes success depend on the file being reported absent; a
  // read error counts as failure too.
  const auto read = device::read_secret_store_file(store.folder, device::kNeverRegisteredFileName, false);
  if (!read) return fail(read.error().message);
  if (*read) return fail(std::string("the never-registered marker cannot be removed"));
  return {};
}

Result<cloud::DeviceRegistration, cloud::CloudError> build_device_registration(SessionManager& manager) {
  const auto identity = device::ensure_device_identity(manager);
  // A failed load returns before clear_never_registered is called, so the caller gets the device
  // code and not "internal".
  if (!identity) return device_error(device_error_code(identity.error()), identity.error().message);
  if (auto cleared = clear_never_registered(manager); !cleared) return device_error("internal", cleared.error());
  const DeviceIdentity& loaded = identity->get();
  const auto kx_public = loaded.keys.kx_public();
  if (!kx_public) return device_error("internal", kx_public.error().message);
  return cloud::DeviceRegistration{loaded.device_id,
                                   device::base64_padded(loaded.keys.sign_public()),
                                   device::base64_padded(*kx_public),
                                   loaded.hw_hash,
                                   std::string(vorn::platform::kPlatformWord),
                                   manager.app_version(),
                                   true};
}

}  // namespace vorn::desktop::session
