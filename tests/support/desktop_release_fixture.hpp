#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "json/writer.hpp"
#include "minisign_tool.hpp"
#include "records/manifest.hpp"
#include "sha256_hex.hpp"
#include "temp_folder.hpp"

// A desktop release as the release server publishes it and a GUI peer presents it:
// release.json for this platform's "linux-x86_64-deb" entry, SHA256SUMS.txt over it
// and the installer files, and the sums' signature made by the minisign tool with a
// test key under the trusted comment "vorn-desktop <version>". The release matches
// a runtime manifest (its version and source commits) and names the SHA-256 that
// the peer's executable must have.

struct DesktopReleaseFiles {
  std::string release;    // release.json
  std::string sums;       // SHA256SUMS.txt
  std::string signature;  // SHA256SUMS.txt.minisig
};

// Digests of the release's other files, which no check opens.
inline const std::string kInstallerSha256(64, 'd');
inline const std::string kInstallerSignatureSha256(64, 'e');
inline const std::string kOtherReleaseSha256(64, '2');

// The digest of a file's content, as the release names an executable's.
inline std::string file_sha256_hex(const std::filesystem::path& file) { return sha256_hex(read_text(file)); }

inline std::string desktop_installer_name(const std::string& version) { return "Vorn_" + version + "_amd64.deb"; }

// One line of SHA256SUMS.txt.
inline std::string sums_line(const std::string& hash, const std::string& name) { return hash + "  " + name + "\n"; }

inline vorn::json::JsonValue desktop_release_document(const vorn::records::RuntimeManifest& m,
                                                      const std::string& shell_sha256) {
  using vorn::json::JsonObjectBuilder;
  const auto deb = desktop_installer_name(m.app_version);
  return JsonObjectBuilder()
      .put("schema", "vorn-desktop-release/v1")
      .put("product", "Vorn")
      .put("version", m.app_version)
      .put("git", JsonObjectBuilder().put("commit", m.source.git_commit).put("sdk_commit", m.source.sdk_commit).finish())
      .put("signature", JsonObjectBuilder()
                            .put("sums", "SHA256SUMS.txt")
                            .put("minisig", "SHA256SUMS.txt.minisig")
                            .put("public_key_file", "minisign.pub")
                            .finish())
      .put("files", JsonObjectBuilder()
                        .put("linux-x86_64-deb",
                             JsonObjectBuilder()
                                 .put("os", "linux")
                                 .put("arch", "x86_64")
                                 .put("installer", "deb")
                                 .put("file", deb)
                                 .put("size", 1234)
                                 .put("sha256", kInstallerSha256)
                                 .put("signature_file", deb + ".sig")
                                 .put("url", "https://releases.vorn.example/vorn-releases/desktop/" + m.app_version +
                                                 "/" + deb)
                                 .finish())
                        .finish())
      .put("integrity", JsonObjectBuilder()
                            .put("linux-x86_64-deb", JsonObjectBuilder()
                                                         .put("shell_sha256", shell_sha256)
                                                         .put("sidecar_sha256", kOtherReleaseSha256)
                                                         .put("bundle_sha256", kOtherReleaseSha256)
                                                         .finish())
                            .finish())
      .finish();
}

// The sums of a release.json text and the installer files of `version`.
inline std::string desktop_release_sums(const std::string& release, const std::string& version) {
  const auto deb = desktop_installer_name(version);
  return sums_line(sha256_hex(release), "release.json") + sums_line(kInstallerSha256, deb) +
         sums_line(kInstallerSignatureSha256, deb + ".sig");
}

inline std::string desktop_release_comment(const std::string& version) { return "vorn-desktop " + version; }

// The whole release, signed by `key` (which the verifier must trust, through
// VORN_TEST_RUNTIME_RELEASE_KEY). The signature is empty when the tool failed.
inline DesktopReleaseFiles make_desktop_release(const MinisignKey& key, const vorn::records::RuntimeManifest& manifest,
                                                const std::string& shell_sha256) {
  DesktopReleaseFiles files;
  files.release = vorn::json::to_indented_text(desktop_release_document(manifest, shell_sha256));
  files.sums = desktop_release_sums(files.release, manifest.app_version);
  files.signature = key.sign(files.sums, desktop_release_comment(manifest.app_version));
  return files;
}
