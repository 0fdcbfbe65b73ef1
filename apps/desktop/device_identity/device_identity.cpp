#include "device_identity/device_identity.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <utility>

#include "device/daemon_files.hpp"
#include "device/daemon_secret_check.hpp"
#include "device/device_id.hpp"
#include "device/device_keys_file.hpp"
#include "device/hardware_fingerprint.hpp"
#include "device/hardware_ids.hpp"
#include "device/path_absent.hpp"
#include "device/regular_file.hpp"
#include "device/utc_time.hpp"
#include "log/log.hpp"
#include "platform/private_files.hpp"
#include "platform/user_data_protection.hpp"

namespace vorn::desktop::device {
namespace {

namespace fs = std::filesystem;
namespace sys = vorn::platform;
using PinKind = PinRead::Kind;
using KeysKind = DaemonKeysRead::Kind;
using Load = Result<DeviceIdentity, IdentityLoadError>;

constexpr std::string_view kTooFewIds =
    "cannot identify this device: fewer than two hardware identifiers (machine id, disk serial, CPU model, board "
    "serial) could be read";
constexpr std::string_view kNoRandom = "cannot create device keys: no random source";

std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

std::string pin_failure_message(PinFailure kind) {
  switch (kind) {
    case PinFailure::refused: return "the saved device id cannot be used: the daemon's copy is not private";
    case PinFailure::unreadable: return "the saved device id cannot be used: it cannot be read";
    case PinFailure::damaged: break;
  }
  return "the saved device id cannot be used: it is damaged";
}

std::unexpected<IdentityLoadError> failed(std::string message) {
  return std::unexpected(IdentityLoadError{std::move(message), std::nullopt});
}

std::unexpected<IdentityLoadError> pin_failed(PinFailure kind) {
  return std::unexpected(IdentityLoadError{pin_failure_message(kind), kind});
}

// Where the load reads and writes: the app's store and the daemon's device folder.
struct Folders {
  const SecretStore& store;
  fs::path daemon;
};

// The kind the two pins read afresh give: a failure seen once may be gone, or worse.
std::unexpected<IdentityLoadError> reread_pins_failed(const Folders& at) {
  return pin_failed(classify_pin_failure(read_app_device_pin(at.store.folder), read_daemon_device_pin(at.daemon)));
}

// A daemon pin that could not be read ends the load: its id may be the one the
// daemon registered, so none is made up in its place.
std::unexpected<IdentityLoadError> daemon_pin_failed(const PinRead& daemon, const Folders& at) {
  switch (daemon.kind) {
    case PinKind::refused:
      log::error(kDeviceLogTarget, "the daemon's device id cannot be trusted ({})", daemon.message);
      return pin_failed(PinFailure::refused);
    case PinKind::unreadable:
      log::error(kDeviceLogTarget, "the daemon's device id cannot be read ({})", daemon.message);
      return pin_failed(PinFailure::unreadable);
    default:
      log::error(kDeviceLogTarget, "the daemon's device id is damaged ({})", daemon.message);
      return reread_pins_failed(at);
  }
}

bool daemon_pin_unusable(const PinRead& read) {
  return read.kind == PinKind::refused || read.kind == PinKind::unreadable || read.kind == PinKind::damaged;
}

// Present unless it is truly absent: a name that cannot be looked at may hide keys.
bool file_present(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  const int code = errno;
  return code != ENOENT || !path_is_absent(path, sys::OsError{code});
}

// The stored pin the derivation starts from, and whether it is the app's own.
struct StoredPin {
  std::optional<DevicePin> pin;
  bool app_own = false;
};

// An app pin beside a never-registered marker may be the first half of an adoption
// cut short: the daemon's pin was taken with the keys both share, identity.bin not
// yet rewritten.
bool interrupted_adoption(const DevicePin& app, const PinRead& daemon, const HardwareIds& hw, const Folders& at) {
  if (daemon.kind != PinKind::pin || !daemon.pin || daemon.pin->device_id == app.device_id) return false;
  return daemon_pin_fits(*daemon.pin, hw, daemon.pin->device_id) &&
         daemon_keys_for_conflict(at.store.folder, at.daemon);
}

Result<StoredPin, IdentityLoadError> choose_stored_pin(const std::optional<DevicePin>& app, bool keys_exist,
                                                       const HardwareIds& hw, const Folders& at) {
  if (!keys_exist) return StoredPin{app, app.has_value()};
  if (!app) {
    const PinRead daemon = read_daemon_device_pin(at.daemon);
    if (daemon_pin_unusable(daemon)) return daemon_pin_failed(daemon, at);
    return StoredPin{daemon.pin, false};
  }
  const auto marker = read_secret_store_file(at.store.folder, kNeverRegisteredFileName, false);
  if (marker && *marker) {
    const PinRead daemon = read_daemon_device_pin(at.daemon);
    if (interrupted_adoption(*app, daemon, hw, at)) {
      log::warn(kDeviceLogTarget, "finishing an interrupted device id adoption");
      return StoredPin{daemon.pin, false};
    }
  }
  return StoredPin{app, true};
}


enum class Creation : std::uint8_t { created, exists, failed };

// Creates the daemon's identity.json once: a private temporary is linked to the
// name, so the daemon, starting at the same moment, either links first or finds
// ours whole. The temporary goes whatever the outcome.
Creation create_daemon_pin(const fs::path& folder, const DevicePin& pin) {
  const auto warn = [](std::string_view why) {
    log::warn(kDeviceLogTarget, "cannot save the device id for the service ({})", why);
    return Creation::failed;
  };
  auto text = write_device_pin(pin);
  if (!text) return warn(text.error());
  text->push_back('\n');
  if (auto made = sys::create_private_directory(folder); !made) return warn(made.error());
  const auto unique = sys::random_hex16();
  if (!unique) return warn("no random source for a temporary file name");
  const fs::path temporary = folder / (".identity.json.new-" + std::to_string(::getpid()) + "-" + *unique);
  const fs::path target = folder / kDaemonPinFileName;
  auto written = sys::write_private_file(temporary, bytes_of(*text));
  const int linked = written ? ::link(temporary.c_str(), target.c_str()) : 0;
  const sys::OsError link_error = sys::last_os_error();
  ::unlink(temporary.c_str());  // a failed removal leaves only an unused temporary
  if (!written) return warn(written.error());
  if (linked != 0) {
    if (link_error.code == EEXIST) return Creation::exists;
    return warn("cannot create " + target.string() + ": " + link_error.message());
  }
  if (auto synced = sys::sync_private_directory(folder); !synced) return warn(synced.error());
  return Creation::created;
}

// The pin of a new or adopted id, written where it is missing. `derived`
// becomes the daemon's when the daemon pinned first.
Result<void, IdentityLoadError> pin_identity(DerivedDeviceId& derived, const HardwareIds& hw, bool fresh_install,
                                             bool fresh, const Folders& at) {
  DevicePin pin = new_device_pin(derived, hw);
  if (fresh_install && pin.scope && create_daemon_pin(at.daemon, pin) == Creation::exists) {
    const PinRead daemon = read_daemon_device_pin(at.daemon);
    if (daemon_pin_unusable(daemon)) return daemon_pin_failed(daemon, at);
    if (daemon.pin) {
      auto accepted = derive_device_id(daemon.pin, hw, fresh);
      if (accepted && !accepted->derived) {
        log::info(kDeviceLogTarget, "adopting the device id the daemon pinned first");
        pin = *daemon.pin;
        pin.pinned_at = utc_seconds_text(system_unix_seconds());
        derived = std::move(*accepted);
      }
    }
  }
  if (auto saved = write_app_device_pin(at.store, pin); !saved) {
    log::warn(kDeviceLogTarget, "cannot save the device id ({}); it is recomputed next start", saved.error());
  }
  return {};
}

Result<void, IdentityLoadError> write_keys(const SecretStore& store, const DeviceKeys& keys) {
  auto file = device_keys_to_file(keys);
  if (!file) return failed(std::move(file.error()));
  const SecretText text = write_device_keys_file(*file);
  if (auto written = write_secret_store_file(store, kDeviceKeysFileName, text.bytes().bytes()); !written) {
    return failed(std::move(written.error()));
  }
  return {};
}

Result<DeviceKeys, IdentityLoadError> generate_keys(const SecretStore& store) {
  SecretBytes seed;
  SecretBytes kx_secret;
  seed.resize(32);
  kx_secret.resize(32);
  if (!sys::fill_random_with_fallback(seed.mutable_bytes()) ||
      !sys::fill_random_with_fallback(kx_secret.mutable_bytes())) {
    return failed(std::string(kNoRandom));
  }
  auto keys = DeviceKeys::from_raw(utc_seconds_text(system_unix_seconds()),
                                   std::span<const unsigned char, 32>(seed.data(), 32),
                                   std::span<const unsigned char, 32>(kx_secret.data(), 32));
  if (!keys) return failed(std::move(keys.error().message));
  VORN_TRY_VOID(write_keys(store, *keys));
  return std::move(*keys);
}

// Keeps the bytes of an unusable keys.bin before new keys replace it. The copy is
// made whole under a temporary name and linked into place, so a backup cut short
// never blocks a later start; one already there counts only with the same bytes.
Result<void, IdentityLoadError> back_up_keys_file(const fs::path& folder) {
  const fs::path source = folder / kDeviceKeysFileName;
  const auto cannot_read = [](const fs::path& path, const sys::OsError& error) {
    return failed("cannot read " + path.string() + ": " + error.message());
  };
  auto opened = open_regular_file(source, false);
  if (!opened) return cannot_read(source, opened.error());
  auto bytes = read_to_end(*opened);
  if (!bytes) return cannot_read(source, bytes.error());
  const auto hash = sha256_hex(bytes->bytes());
  if (!hash) return failed("cannot back up " + source.string() + ": no SHA-256");
  const std::string name = "keys.damaged-" + hash->substr(0, 16) + ".bin";
  const fs::path backup = folder / name;
  const auto unique = sys::random_hex16();
  if (!unique) return failed(std::string(kNoRandom));
  const fs::path temporary = folder / ("." + name + ".tmp-" + std::to_string(::getpid()) + "-" + *unique);
  auto written = sys::write_private_file(temporary, bytes->bytes());
  const int linked = written ? ::link(temporary.c_str(), backup.c_str()) : 0;
  const sys::OsError link_error = sys::last_os_error();
  ::unlink(temporary.c_str());  // a failed removal leaves only an unused temporary
  if (!written) return failed(std::move(written.error()));
  if (linked == 0) {
    if (auto synced = sys::sync_private_directory(folder); !synced) return failed(std::move(synced.error()));
    return {};
  }
  if (link_error.code != EEXIST) return failed("cannot create " + backup.string() + ": " + link_error.message());
  auto existing = open_regular_file(backup, false);
  if (!existing) return cannot_read(backup, existing.error());
  auto held = read_to_end(*existing);
  if (!held) return cannot_read(backup, held.error());
  if (!(*held == *bytes)) return failed("a different file is in the way of the backup");
  return {};
}

// How the load came by its keys, for the line that reports them.
enum class KeysSource : std::uint8_t { kept, replaced, taken_over, generated };

struct SettledKeys {
  DeviceKeys keys;
  KeysSource source;
  std::string reason;  // why keys.bin was replaced
};

Result<SettledKeys, IdentityLoadError> settle_keys(const Folders& at) {
  const auto read = read_secret_store_file(at.store.folder, kDeviceKeysFileName, false);
  if (!read) return failed(read.error().message);
  if (*read) {
    auto keys = device_keys_of_text((*read)->view());
    if (keys) return SettledKeys{std::move(*keys), KeysSource::kept, {}};
    VORN_TRY_VOID(back_up_keys_file(at.store.folder));
    return SettledKeys{VORN_TRY(generate_keys(at.store)), KeysSource::replaced, std::move(keys.error())};
  }
  if (auto checked = check_daemon_secret_path(at.daemon / kDaemonKeysFileName); !checked) {
    return failed(std::move(checked.error()));
  }
  DaemonKeysRead daemon = read_daemon_device_keys(at.daemon);
  switch (daemon.kind) {
    case KeysKind::unreadable:
      return failed("the daemon's device keys cannot be read (" + daemon.message + "); not generating new keys");
    case KeysKind::keys:
      VORN_TRY_VOID(write_keys(at.store, *daemon.keys));
      return SettledKeys{std::move(*daemon.keys), KeysSource::taken_over, {}};
    case KeysKind::damaged:
      log::warn(kDeviceLogTarget, "daemon device keys not imported ({}); generating new device keys", daemon.message);
      break;
    case KeysKind::absent: break;
  }
  return SettledKeys{VORN_TRY(generate_keys(at.store)), KeysSource::generated, {}};
}

// Only an installation that made its identity from nothing, with no session
// behind it, is marked as never registered.
void mark_never_registered(SessionManager& manager, const SecretStore& store) {
  if (manager.session_behind()) return;
  if (auto written = write_secret_store_file(store, kNeverRegisteredFileName, bytes_of("1")); !written) {
    log::warn(kDeviceLogTarget, "cannot save the never-registered marker ({})", written.error());
  }
}

void log_keys(const SettledKeys& settled, const fs::path& folder) {
  switch (settled.source) {
    case KeysSource::replaced:
      log::warn(kDeviceLogTarget, "device keys file unusable ({}); generated new device keys", settled.reason);
      break;
    case KeysSource::taken_over:
      log::info(kDeviceLogTarget, "device keys taken over from the daemon in {}", folder.string());
      break;
    case KeysSource::generated:
      log::info(kDeviceLogTarget, "device keys generated in {}", folder.string());
      break;
    case KeysSource::kept: break;
  }
}

}  // namespace

Load load_device_identity(SessionManager& manager) {
  const HardwareIds hw = read_hardware_ids(manager.hardware(), HardwareSources::system());
  const Folders at{manager.secret_store(), manager.device_folder()};

  const PinRead app = read_app_device_pin(at.store.folder);
  if (app.kind == PinKind::unreadable || app.kind == PinKind::damaged) {
    log::error(kDeviceLogTarget, "the saved device id cannot be read ({})", app.message);
    return reread_pins_failed(at);
  }
  const bool fresh =
      !file_present(at.store.folder / kDeviceKeysFileName) && !file_present(at.daemon / kDaemonKeysFileName);
  const StoredPin stored = VORN_TRY(choose_stored_pin(app.pin, !fresh, hw, at));

  auto derived = derive_device_id(stored.pin, hw, fresh);
  if (!derived) return failed(std::string(kTooFewIds));
  if (!stored.app_own || derived->derived) {
    VORN_TRY_VOID(pin_identity(*derived, hw, fresh && !app.pin, fresh, at));
  }

  SettledKeys settled = VORN_TRY(settle_keys(at));
  if (fresh && settled.source == KeysSource::generated && !app.pin) mark_never_registered(manager, at.store);
  log_keys(settled, at.store.folder);
  log::info(kDeviceLogTarget, "device id {}", derived->device_id);
  return DeviceIdentity{std::move(derived->text), std::move(derived->hw_hash), std::move(derived->device_id),
                        std::move(settled.keys)};
}

}  // namespace vorn::desktop::device
