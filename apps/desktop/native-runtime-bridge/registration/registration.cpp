/*
 * Turns an installed payload and a home into a registration record, and judges an existing record
 * against that payload. Two levels of check build on each other: the binding check compares home,
 * target and protocols, and the exact check runs it first, then rebuilds the whole record from the
 * payload and compares. Failures collapse into one generic error, except a foreign home, a
 * downgrade and a text the writer refuses, which keep their own errors.
 */
#include "registration/registration.hpp"

#include <openssl/evp.h>

#include <array>

#include "records/forms.hpp"
#include "records/paths.hpp"
#include "registration/versions.hpp"

namespace vorn::registration {
namespace {

using runtime::ErrorKind;
using runtime::RuntimeCheckCode;
using runtime::RuntimeCheckError;

// Gives 64 lowercase hex characters, two for each of the 32 digest bytes, high half first: the
// byte 0x4f becomes "4f".
IoResult<std::string> sha256_text(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32) {
    return std::unexpected(registration_unavailable());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0xf];
  }
  return text;
}

}  // namespace

IoError registration_unavailable() { return IoError(ErrorKind::PermissionDenied, std::string(kRegistrationUnavailable)); }

IoResult<void> check_descriptor_ids(const RuntimeDescriptor& descriptor) {
  if (!records::check_descriptor_ids(descriptor)) return std::unexpected(registration_unavailable());
  return {};
}

IoResult<RuntimeDescriptor> parse_runtime_descriptor(std::string_view bytes) {
  auto descriptor = records::read_runtime_descriptor(bytes);
  if (!descriptor) return std::unexpected(registration_unavailable());
  return std::move(*descriptor);
}

// The value rules run before the writer so that an invalid descriptor gives the generic failure;
// without that step it would surface as InvalidInput with the writer's message.
IoResult<std::string> serialize_runtime_descriptor(const RuntimeDescriptor& descriptor) {
  VORN_TRY_VOID(registration::check_descriptor_ids(descriptor));
  auto text = records::write_runtime_descriptor(descriptor);
  // The rules passed, so what is left is the record's length.
  if (!text) return std::unexpected(IoError(ErrorKind::InvalidInput, std::move(text.error().message)));
  return std::move(*text);
}

// Refuses a path that is not canonical instead of tidying it: on a POSIX host "/srv/a" comes back
// unchanged, while "/srv/a/" fails.
IoResult<std::string> path_text(std::string_view path) {
  if (!records::is_canonical_absolute_path(path, records::kHostPathStyle)) {
    return std::unexpected(registration_unavailable());
  }
  return std::string(path);
}

// Leaves out version, manifest path, manifest digest and lifecycle, so two records that differ in
// just those still count as the same registration.
bool same_registration_identity(const RuntimeDescriptor& a, const RuntimeDescriptor& b) {
  return a.install_id == b.install_id && a.home == b.home && a.target == b.target && a.protocol == b.protocol &&
         a.auth_protocol == b.auth_protocol;
}

std::string daemon_executable_path(const installed_files::InstalledRuntime& installed) {
  return installed.folder.root + "/" + installed.manifest.daemon.path;
}

IoResult<RuntimeDescriptor> build_runtime_descriptor(const installed_files::InstalledRuntime& installed,
                                                     std::string_view home, std::string_view install_id,
                                                     Lifecycle lifecycle) {
  if (!installed_files::recheck_installed_runtime(installed)) return std::unexpected(registration_unavailable());
  RuntimeDescriptor d;
  d.manifest_path = VORN_TRY(path_text(installed.folder.root + "/" + std::string(records::kManifestFileName)));
  d.home = VORN_TRY(path_text(home));
  d.schema = std::string(records::kDescriptorSchema);
  d.install_id = std::string(install_id);
  d.app_version = installed.manifest.app_version;
  d.target = std::string(records::runtime_target_as_str(installed.manifest.target));
  // The digest covers the manifest bytes held in memory, the ones rechecked above, not a new read
  // of the file.
  d.manifest_sha256 = VORN_TRY(sha256_text(installed.manifest_bytes));
  d.protocol = installed.manifest.protocol;
  d.auth_protocol = installed.manifest.auth_protocol;
  d.lifecycle = lifecycle;
  // The caller's install_id was copied in unexamined, so the finished record has to pass the value
  // rules before it is returned.
  VORN_TRY_VOID(registration::check_descriptor_ids(d));
  return d;
}

IoResult<void> check_registration_binding(const RuntimeDescriptor& d, const installed_files::InstalledRuntime& installed,
                                          std::string_view home) {
  VORN_TRY_VOID(registration::check_descriptor_ids(d));
  const std::string text = VORN_TRY(path_text(home));
  if (text != d.home) {
    return std::unexpected(IoError(ErrorKind::PermissionDenied,
                                   RuntimeCheckError{RuntimeCheckCode::HomeRegisteredElsewhere, std::nullopt}));
  }
  // The version, manifest path and digest are deliberately not compared here: a record written for
  // another version passes, which lets a caller test for a downgrade before asking for an exact
  // match.
  if (d.target != records::runtime_target_as_str(installed.manifest.target) ||
      d.protocol != installed.manifest.protocol || d.auth_protocol != installed.manifest.auth_protocol) {
    return std::unexpected(registration_unavailable());
  }
  return {};
}

IoResult<void> check_registration_exact(const RuntimeDescriptor& d, const installed_files::InstalledRuntime& installed,
                                        std::string_view home) {
  VORN_TRY_VOID(check_registration_binding(d, installed, home));
  // install_id and lifecycle come from the record itself, so they cannot cause a mismatch; the
  // other fields come from the payload and the home. A record of 1.2.0 against a payload of 1.3.0
  // can pass the binding check but fails here.
  const auto expected = build_runtime_descriptor(installed, home, d.install_id, d.lifecycle);
  if (!expected || *expected != d) return std::unexpected(registration_unavailable());
  return {};
}

// Equal versions pass, and numbers are compared as numbers: registered "1.10.0" over installed
// "1.9.0" is refused, with both texts in the error.
IoResult<void> refuse_downgrade(std::string_view registered, std::string_view installed) {
  if (version_greater(registered, installed)) {
    return std::unexpected(runtime::runtime_error(RuntimeCheckCode::DowngradeRefused,
                                                  std::string(registered) + " " + std::string(installed)));
  }
  return {};
}

}  // namespace vorn::registration
