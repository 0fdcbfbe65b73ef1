/*
 * Reads the daemon's pin and key files with a size bound and reports every outcome as a value: a
 * default result for an absent file, a failure kind with a message, or the checked content. Both
 * readers go through read_bounded and ask for one byte above the limit, which tells an oversized
 * file from one that just fits. The pin reader checks its path itself; the key reader leaves that
 * to its caller, and keys_for_conflict does it first. That function then compares the daemon's
 * keys with the app's own.
 */
#include "device/daemon_files.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "device/daemon_secret_check.hpp"
#include "device/device_keys_file.hpp"
#include "device/path_absent.hpp"
#include "device/regular_file.hpp"
#include "log/log.hpp"
#include "platform/error_kind.hpp"
#include "platform/scoped_fd.hpp"
#include "records/forms.hpp"

namespace vorn::desktop::device {
namespace {

namespace fs = std::filesystem;
namespace sys = vorn::platform;
using sys::OsError;

std::string kind_of(OsError error) { return std::string(sys::error_kind_name(sys::os_error_kind(error))); }

// At most `limit` bytes, so that a size above the caller's bound shows as limit bytes.
Result<SecretBytes, OsError> read_at_most(const sys::ScopedFd& fd, std::size_t limit) {
  SecretBytes bytes;
  // The buffer gets its full size before the first read, so the bytes land directly in secret
  // storage without passing through a temporary.
  bytes.resize(limit);
  std::size_t got = 0;
  // One read may return less than was asked for, so the loop goes on until the limit or the end of
  // the file. With a limit of 10, reads of 6 and then 0 bytes give a result of 6. An interrupted
  // read is repeated at the same offset; another error drops what was already read.
  while (got < limit) {
    const auto n = ::read(fd.get(), bytes.data() + got, limit - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sys::last_os_error());
    }
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// The bytes of `path`, at most `limit`; none when the file is truly absent, else
// the error and whether it came from the open.
struct Bytes {
  std::optional<SecretBytes> bytes;
  std::optional<OsError> error;
  bool open_failed = false;
};

Bytes read_bounded(const fs::path& path, std::size_t limit) {
  auto fd = open_regular_file(path, false);
  if (!fd) {
    // A failed open counts as absence only when path_is_absent confirms it. Otherwise a file that
    // merely could not be opened would look like a daemon without one.
    if (path_is_absent(path, fd.error())) return {};
    return {std::nullopt, fd.error(), true};
  }
  auto bytes = read_at_most(*fd, limit);
  if (!bytes) return {std::nullopt, bytes.error(), false};
  return {std::move(*bytes), std::nullopt, false};
}

using PinKind = PinRead::Kind;
using KeysKind = DaemonKeysRead::Kind;

DaemonKeysRead keys_failure(KeysKind kind, std::string message) { return {kind, std::move(message), {}, {}}; }

// Anything missing on either side means no match. The key-exchange publics can themselves be
// absent, and two absent ones do not count as equal.
bool same_keys(const DeviceKeysRead& app, const DaemonKeysRead& daemon) {
  if (!app || !*app || daemon.kind != KeysKind::keys || !daemon.keys) return false;
  const DeviceKeys& a = **app;
  const DeviceKeys& b = *daemon.keys;
  if (a.sign_public() != b.sign_public()) return false;
  const auto kx_a = a.kx_public();
  const auto kx_b = b.kx_public();
  return kx_a && kx_b && *kx_a == *kx_b;
}

// The app's keys are passed as a callable so that they are not read at all when the daemon's path
// fails its check.
template <class ReadApp>
bool keys_for_conflict(const fs::path& daemon_folder, ReadApp read_app) {
  if (!check_daemon_secret_path(daemon_folder / kDaemonKeysFileName)) return false;
  const DeviceKeysRead app = read_app();
  return same_keys(app, read_daemon_device_keys(daemon_folder));
}

}  // namespace

PinRead read_daemon_device_pin(const fs::path& folder) {
  const fs::path path = folder / kDaemonPinFileName;
  if (auto checked = check_daemon_secret_path(path); !checked) {
    log::warn(kDeviceLogTarget, "daemon pin not read: {}", checked.error());
    return {PinKind::refused, std::nullopt, std::move(checked.error())};
  }
  // If the limit were 100, a file of 100 bytes would come back whole and pass, while one of 105
  // would come back as 101 bytes and be rejected below.
  const Bytes read = read_bounded(path, kDaemonPinLimit + 1);
  if (read.error) {
    const std::string_view step = read.open_failed ? "cannot open" : "cannot read";
    return {PinKind::unreadable, std::nullopt, std::string(step) + " the daemon's device id: " + kind_of(*read.error)};
  }
  if (!read.bytes) return {};
  if (read.bytes->size() > kDaemonPinLimit) {
    return {PinKind::damaged, std::nullopt, "the daemon's device id file is too large"};
  }
  auto pin = read_device_pin(read.bytes->view());
  if (!pin) return {PinKind::damaged, std::nullopt, "the daemon's device id file is not a device pin"};
  return {PinKind::pin, std::move(pin), {}};
}

DaemonKeysRead read_daemon_device_keys(const fs::path& folder) {
  const fs::path path = folder / kDaemonKeysFileName;
  const Bytes read = read_bounded(path, kDaemonKeysLimit + 1);
  if (read.error) {
    const std::string_view step = read.open_failed ? "cannot open " : "cannot read ";
    return keys_failure(KeysKind::unreadable, std::string(step) + path.string() + ": " + kind_of(*read.error));
  }
  if (!read.bytes) return {};
  const std::string_view text = read.bytes->view();
  if (text.size() > kDaemonKeysLimit) return keys_failure(KeysKind::damaged, "keys.json is too large");
  // Comes after the size test, so a text cut off at the bound is not judged here, and before
  // parsing. The kind is unreadable, not damaged, since the text could not be kept exactly.
  if (!records::is_valid_utf8(text)) {
    return keys_failure(KeysKind::unreadable, "keys.json is not valid text, so the daemon could not keep an exact copy");
  }
  const auto file = read_device_keys_file(text);
  if (!file) return keys_failure(KeysKind::damaged, "keys.json is not the expected JSON shape");
  // The shape has been accepted by now; this second stage checks the keys themselves, and its own
  // message is passed on.
  auto keys = check_device_keys(*file);
  if (!keys) return keys_failure(KeysKind::damaged, std::move(keys.error()));
  // The text returned beside the keys is what was read from the file, not a new serialisation of
  // the parsed keys.
  return {KeysKind::keys, {}, SecretText(text), std::move(*keys)};
}

bool daemon_keys_for_conflict(const fs::path& store_folder, const fs::path& daemon_folder,
                              const platform::UserDataProtector& protector) {
  // Capturing by reference holds because keys_for_conflict calls the lambda before it returns. The
  // overload below differs only in reading the app's keys without a protector.
  return keys_for_conflict(daemon_folder,
                           [&] { return read_device_keys(make_secret_store(store_folder), protector); });
}

bool daemon_keys_for_conflict(const fs::path& store_folder, const fs::path& daemon_folder) {
  return keys_for_conflict(daemon_folder, [&] { return read_device_keys(make_secret_store(store_folder)); });
}

}  // namespace vorn::desktop::device
