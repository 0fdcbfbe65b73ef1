#pragma once

// A signed runtime payload on disk: <base>/runtime/<version>/ holding vorn, vornd
// (a copy of the daemon test program), two modules and runtime-manifest.json with
// its signature, made by the minisign tool with a key of the fixture's own. Set
// VORN_TEST_RUNTIME_RELEASE_KEY to `key().public_key()` so that the code under test
// trusts it.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "minisign_tool.hpp"
#include "records/manifest.hpp"
#include "sha256_hex.hpp"
#include "temp_folder.hpp"

class PayloadFixture {
 public:
  // `daemon_program`: the daemon test program's path.
  PayloadFixture(const MinisignKey& key, const std::string& daemon_program, const std::string& version = "1.2.3",
                 const std::filesystem::path& base = {})
      : key_(key), version_(version) {
    const auto top = base.empty() ? folder_.path() : base;
    path_ = top / "runtime" / version;
    std::filesystem::create_directories(path_);
    put("vorn", "#!/bin/sh\nexit 0\n", 0755);
    std::filesystem::copy_file(daemon_program, path_ / "vornd");
    ::chmod((path_ / "vornd").c_str(), 0755);
    put("better_sqlite3.node", "sqlite module", 0644);
    put("vorn_runtime_bridge.node", "bridge module", 0644);
    manifest_ = vorn::records::RuntimeManifest{
        .schema = "vorn-runtime-manifest/v1",
        .app_version = version,
        .target = vorn::records::RuntimeTarget::linux_x64,
        .source = {std::string(40, 'a'), std::string(40, 'b')},
        .protocol = "vorn-runtime/v1",
        .auth_protocol = "vorn-native-auth/v1",
        .cli = entry("vorn", 0755),
        .daemon = entry("vornd", 0755),
        .resources = {entry("better_sqlite3.node", 0644), entry("vorn_runtime_bridge.node", 0644)},
        .engine_ticket = "vorn-launch/v1",
    };
    sign();
  }

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] vorn::records::RuntimeManifest& manifest() { return manifest_; }

  // Writes a file of the payload (its folders made as needed).
  void put(const std::string& rel, const std::string& bytes, mode_t mode = 0644) const {
    const auto file = path_ / rel;
    std::filesystem::create_directories(file.parent_path());
    write_text(file, bytes);
    ::chmod(file.c_str(), mode);
  }

  // The manifest entry of a file as it is on disk now.
  [[nodiscard]] vorn::records::FileRef entry(const std::string& rel, std::uint16_t mode) const {
    const std::string bytes = read_text(path_ / rel);
    return vorn::records::FileRef{rel, bytes.size(), sha256_hex(bytes), mode};
  }

  // Writes the manifest's canonical file (resources in byte order of their paths)
  // and its signature with the trusted comment for the manifest's target.
  void sign() {
    std::sort(manifest_.resources.begin(), manifest_.resources.end(),
              [](const auto& a, const auto& b) { return a.path < b.path; });
    const std::string text = vorn::records::canonical_manifest_text(manifest_);
    write_text(path_ / "runtime-manifest.json", text);
    write_signature(text);
  }

  void write_signature(const std::string& text) const {
    const std::string target =
        manifest_.target == vorn::records::RuntimeTarget::linux_x64 ? "linux-x64" : "windows-x64";
    write_text(path_ / "runtime-manifest.json.minisig",
               key_.sign(text, "vorn-runtime-manifest/v1 " + manifest_.app_version + " " + target));
  }

 private:
  TempFolder folder_;
  const MinisignKey& key_;
  std::string version_;
  std::filesystem::path path_;
  vorn::records::RuntimeManifest manifest_;
};
