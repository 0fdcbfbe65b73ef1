/*
 * Accepts an install id if it equals the one on file, and otherwise creates the file or reports a
 * conflict. The write is create-only, so two racing writers end up comparing against the same
 * record.
 */
#include "native_transport/install_binding.hpp"

#include <optional>
#include <utility>

namespace vorn::desktop::native_transport {
namespace {

Result<void, NativeErrorCode> bound_to(const NativeInstallFile& file, const SecretText& install_id) {
  if (file.install_id == install_id) return {};
  return fail(NativeErrorCode::DeviceKeyConflict);
}

}  // namespace

Result<void, NativeErrorCode> ensure_install_file(SessionManager& session, SessionFileContext& files,
                                                  std::string_view install_id) {
  const SecretText id(install_id);
  if (!session.clear_never_registered(files)) return fail(NativeErrorCode::Unavailable);
  auto existing = session.read_install_file(files.folder);
  if (!existing) return fail(NativeErrorCode::Unavailable);
  // The outer result tells whether reading worked, the inner one whether a file exists.
  if (*existing) return bound_to(**existing, id);

  auto epoch = session.session_random_uuid();
  if (!epoch) return fail(NativeErrorCode::Unavailable);
  NativeInstallFile record{1, id, SecretText(*epoch)};
  // The record holds the epoch by now, so the plain string is wiped, spare capacity included.
  secure_zero(epoch->data(), epoch->capacity());
  const auto written = session.write_install_file(files, record, true);
  if (!written) return fail(NativeErrorCode::Unavailable);
  if (*written == InstallWrite::Created) return {};
  auto winner = session.read_install_file(files.folder);
  if (!winner || !*winner) return fail(NativeErrorCode::Unavailable);
  return bound_to(**winner, id);
}

}  // namespace vorn::desktop::native_transport
