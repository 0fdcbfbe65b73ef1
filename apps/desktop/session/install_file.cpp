/*
 * Turns the install record into its JSON plaintext and back. Both read overloads fetch the file
 * through the secret store and hand the result to install_file_of, which separates an absent file
 * from a damaged one and then parses the text. Writing to disk is left to the caller, who gets
 * only the serialized bytes.
 */
#include "session/install_file.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "cloud/record_io.hpp"
#include "cloud/session_file.hpp"
#include "cloud/wire_fields.hpp"
#include "device/secret_store.hpp"
#include "json/pull_object.hpp"

namespace vorn::desktop::session {
namespace {

using native_transport::NativeInstallFile;

constexpr std::string_view kWhat = "struct NativeInstallFile";
constexpr std::array<std::string_view, 3> kKeys = {"v", "install_id", "authority_epoch"};
// Bit 2 stands for index 2 of kKeys, the authority epoch, so reordering kKeys means changing this
// mask and the cases of read_field as well.
constexpr std::uint32_t kOptional = 1u << 2;

bool read_field(json::PullReader& r, NativeInstallFile& f, std::size_t i) {
  switch (i) {
    case 0: {
      std::uint8_t v = 0;
      if (!r.read_u8(v)) return false;
      // Any number that fits eight bits is accepted here; install_file_of then turns away a
      // version other than 1.
      f.v = v;
      return true;
    }
    case 1: return cloud::detail::nested(r, cloud::deserialize_checked_wire_string, f.install_id);
    default:
      // Null leaves the epoch empty: absent.
      return r.null() || (!r.failed() && cloud::detail::nested(r, cloud::deserialize_checked_wire_string,
                                                                f.authority_epoch));
  }
}

// The record of `text`, with only white space around it; none for any fault.
std::optional<NativeInstallFile> parse(std::string_view text) {
  json::PullReader r(text);
  NativeInstallFile f;
  // The epoch may be left out of the array form too.
  const bool ok = json::read_object_or_tuple(
      r, kWhat, kKeys, kOptional, 2, [](std::string_view key) { return cloud::detail::match_key(kKeys, key); },
      [&](std::size_t i) { return read_field(r, f, i); });
  // The end check rejects text that goes on after a complete record.
  if (!ok || !r.end()) return std::nullopt;  // `f` goes with its texts wiped
  return f;
}

InstallFileRead install_file_of(device::SecretRead plaintext) {
  if (!plaintext) return fail(InstallFileDamaged{});
  // The read succeeded but found no file, which is reported as success with an empty optional and
  // not as damage.
  if (!*plaintext) return std::optional<NativeInstallFile>();
  std::optional<NativeInstallFile> file = parse((*plaintext)->view());
  if (!file || file->v != 1) return fail(InstallFileDamaged{});
  return file;
}

}  // namespace

SecretBytes serialize_install_file(const NativeInstallFile& file) {
  SecretBytes out;
  {
    cloud::detail::ObjectWriter w(out);
    cloud::serialize_version_field(w.member(), 1);
    w.text("install_id", file.install_id);
    // An empty epoch is left out, and a missing one is read back as empty, so the record survives
    // a round trip.
    if (!file.authority_epoch.empty()) w.text("authority_epoch", file.authority_epoch);
  }
  return out;
}

InstallFileRead read_install_file(const std::filesystem::path& folder, const platform::UserDataProtector& protector) {
  return install_file_of(device::read_secret_store_file(folder, kInstallFileName, false, protector));
}

InstallFileRead read_install_file(const std::filesystem::path& folder) {
  return install_file_of(device::read_secret_store_file(folder, kInstallFileName, false));
}

}  // namespace vorn::desktop::session
