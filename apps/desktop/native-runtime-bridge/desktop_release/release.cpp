/*
 * Checks a desktop release given as three texts and returns a verified copy of them. Each step
 * vouches for the next: the signature covers the sums, the sums hold the hash of release.json, and
 * check_document compares the parsed document with the runtime manifest and the sums. The order in
 * verify_desktop_release therefore matters: neither the checksum lines nor the document are parsed
 * before the step that vouches for them. expected_release_target builds, from the version alone,
 * the entry the document must hold for this platform.
 */
#include "desktop_release/release.hpp"

#include <openssl/evp.h>

#include <array>
#include <optional>
#include <span>

#include "desktop_release/checksums.hpp"
#include "json/reader.hpp"
#include "json/text.hpp"
#include "manifest/minisign.hpp"
#include "manifest/release_key.hpp"
#include "platform/constants.hpp"
#include "records/forms.hpp"

namespace vorn::desktop_release {
namespace {

constexpr std::string_view kReleaseSchema = "vorn-desktop-release/v1";
constexpr std::string_view kProduct = "Vorn";
constexpr std::string_view kSumsFile = "SHA256SUMS.txt";
constexpr std::string_view kSumsSignatureFile = "SHA256SUMS.txt.minisig";
constexpr std::string_view kPublicKeyFile = "minisign.pub";
constexpr std::string_view kReleaseFile = "release.json";
constexpr std::string_view kCommentPrefix = "vorn-desktop ";
constexpr std::string_view kReleasePath = "/vorn-releases/desktop/";
constexpr std::array<std::string_view, 8> kFileMembers = {"arch", "file", "installer", "os",
                                                          "sha256", "signature_file", "size", "url"};
constexpr std::array<std::string_view, 3> kIntegrityMembers = {"bundle_sha256", "shell_sha256", "sidecar_sha256"};

// The limit itself is allowed; an empty text counts as out of bounds.
bool within(std::string_view bytes, std::size_t limit) { return !bytes.empty() && bytes.size() <= limit; }

// Takes null as "no match", so the result of a find can be passed in directly and an absent member
// fails like a wrong one.
bool is_text(const json::JsonValue* value, std::string_view expected) {
  return value != nullptr && value->is_text() && *value->as_text() == expected;
}

// An object with exactly the given members, no others.
bool has_exactly(const json::JsonValue* value, std::span<const std::string_view> members) {
  // Equal size plus the presence of each distinct expected name leaves no room for others: with 8
  // names, an object of 9 members fails here, and one of 8 with a foreign name fails in the loop.
  if (value == nullptr || !value->is_object() || value->as_object()->size() != members.size()) return false;
  for (const auto member : members) {
    if (!value->as_object()->contains(member)) return false;
  }
  return true;
}

// The result points into the map and is valid only while that map lives unchanged.
const std::string* sum_of(const ReleaseSums& sums, const std::string& name) {
  const auto at = sums.find(name);
  return at == sums.end() ? nullptr : &at->second;
}

// The document's fields against the manifest and the sums; gives shell_sha256.
std::optional<std::string> check_document(const json::JsonValue& doc, const records::RuntimeManifest& manifest,
                                          const ReleaseSums& sums) {
  // Extra members of the root, "git" and "signature" are not looked at here; only this platform's
  // file entry and its integrity hashes must have an exact set of members.
  if (!is_text(doc.find("schema"), kReleaseSchema) || !is_text(doc.find("product"), kProduct) ||
      !is_text(doc.find("version"), manifest.app_version)) {
    return std::nullopt;
  }
  const auto* git = doc.find("git");
  if (git == nullptr || !git->is_object() || !is_text(git->find("commit"), manifest.source.git_commit) ||
      !is_text(git->find("sdk_commit"), manifest.source.sdk_commit)) {
    return std::nullopt;
  }
  const auto* signature = doc.find("signature");
  if (signature == nullptr || !signature->is_object() || !is_text(signature->find("sums"), kSumsFile) ||
      !is_text(signature->find("minisig"), kSumsSignatureFile) ||
      !is_text(signature->find("public_key_file"), kPublicKeyFile)) {
    return std::nullopt;
  }

  // Entries for other platforms are not examined. The expected values come from the manifest's
  // version, so the document cannot choose its own file name or URL.
  const auto target = expected_release_target(manifest.app_version);
  const auto* files = doc.find("files");
  const auto* entry = files != nullptr ? files->find(target.key) : nullptr;
  if (!has_exactly(entry, kFileMembers)) return std::nullopt;
  if (!is_text(entry->find("os"), target.os) || !is_text(entry->find("arch"), target.arch) ||
      !is_text(entry->find("installer"), target.installer) || !is_text(entry->find("file"), target.file) ||
      !is_text(entry->find("signature_file"), target.signature_file) || !is_text(entry->find("url"), target.url)) {
    return std::nullopt;
  }
  // has_exactly has shown that the member exists, so the result of find is used without a null
  // check; a value of an unfitting kind still gives null here.
  const auto* size = entry->find("size")->as_unsigned();
  if (size == nullptr || *size < 1 || *size > kMaxInstallerSize) return std::nullopt;
  const auto* installer_sum = sum_of(sums, target.file);
  const auto* sha256 = entry->find("sha256")->as_text();
  // The installer's hash must be the same in the document and in the sums. For the signature file
  // it is enough that the sums list it.
  if (sha256 == nullptr || !records::is_sha256_text(*sha256) || installer_sum == nullptr || *installer_sum != *sha256 ||
      sum_of(sums, target.signature_file) == nullptr) {
    return std::nullopt;
  }

  const auto* integrity = doc.find("integrity");
  const auto* hashes = integrity != nullptr ? integrity->find(target.key) : nullptr;
  if (!has_exactly(hashes, kIntegrityMembers)) return std::nullopt;
  // All three hashes must be well formed, although only shell_sha256 is handed on; the other two
  // are compared with nothing here.
  for (const auto member : kIntegrityMembers) {
    const auto* hash = hashes->find(member)->as_text();
    if (hash == nullptr || !records::is_sha256_text(*hash)) return std::nullopt;
  }
  return *hashes->find("shell_sha256")->as_text();
}

}  // namespace

std::optional<std::string> sha256_hex(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    return std::nullopt;
  }
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest) {
    // High half first, so the byte 0xA7 becomes "a7" and 32 bytes give 64 digits.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// The version appears twice in the URL: for "1.2.3" it is a folder under the release path and also
// part of the file name, between the platform's prefix and suffix. check_document compares these
// strings exactly, so a change to any part here makes releases with the former layout fail.
ReleaseTarget expected_release_target(std::string_view version) {
  std::string file(platform::kDesktopInstallerPrefix);
  file += version;
  file += platform::kDesktopInstallerSuffix;
  std::string url = VORN_RELEASE_SERVER;
  url += kReleasePath;
  url += version;
  url += '/';
  url += file;
  return ReleaseTarget{
      .key = std::string(platform::kDesktopReleasePlatform),
      .os = std::string(platform::kDesktopReleaseOs),
      .arch = std::string(platform::kDesktopReleaseArch),
      .installer = std::string(platform::kDesktopReleaseInstaller),
      .file = file,
      .signature_file = file + ".sig",
      .url = std::move(url),
  };
}

Result<VerifiedRelease, ReleaseFailure> verify_desktop_release(std::string_view release, std::string_view sums,
                                                               std::string_view signature,
                                                               const records::RuntimeManifest& manifest) {
  // Comes first so that the size of the input limits the work of all later steps.
  if (!within(release, kReleaseLimit) || !within(sums, kSumsLimit) || !within(signature, kSignatureLimit)) {
    return fail(ReleaseFailure::OutOfBounds);
  }
  // A release only ever pairs with a runtime of this platform.
  if (records::runtime_target_as_str(manifest.target) != platform::kRuntimeTarget) {
    return fail(ReleaseFailure::BadRelease);
  }
  // Checked ahead of the signature, so sums that are not UTF-8 give BadSums even when the
  // signature is wrong too.
  if (!json::is_valid_utf8(sums)) return fail(ReleaseFailure::BadSums);
  // On success this yields the trusted comment, which is kept for the version check at the end.
  const auto comment = manifest::verify_minisign(signature, sums, manifest::runtime_release_key());
  if (!comment) return fail(ReleaseFailure::BadSignature);

  const auto recorded = read_release_sums(sums);
  if (!recorded) return fail(ReleaseFailure::BadSums);
  // The hash is taken over the bytes as received, so even a change of white space in release.json
  // breaks the match.
  const auto release_hash = sha256_hex(release);
  const auto* listed_hash = sum_of(*recorded, std::string(kReleaseFile));
  if (!release_hash || listed_hash == nullptr || *release_hash != *listed_hash) return fail(ReleaseFailure::BadSums);

  if (!json::is_valid_utf8(release)) return fail(ReleaseFailure::BadRelease);
  const auto doc = json::parse_release_json(release);
  if (!doc || !doc->is_object()) return fail(ReleaseFailure::BadRelease);
  auto shell_sha256 = check_document(*doc, manifest, *recorded);
  if (!shell_sha256) return fail(ReleaseFailure::BadRelease);

  // The signed comment names the runtime version the sums were released for.
  if (*comment != std::string(kCommentPrefix) + manifest.app_version) return fail(ReleaseFailure::BadSignature);
  // The texts are copied, so the result does not depend on the caller's views. Version and commits
  // are taken from the manifest; check_document has found the document's values equal to them.
  return VerifiedRelease{
      .release = std::string(release),
      .sums = std::string(sums),
      .signature = std::string(signature),
      .version = manifest.app_version,
      .git_commit = manifest.source.git_commit,
      .sdk_commit = manifest.source.sdk_commit,
      .shell_sha256 = std::move(*shell_sha256),
  };
}

}  // namespace vorn::desktop_release
