#pragma once

// A signed runtime payload on disk: <base>/runtime/<version>/ holding vorn, vornd,
// two modules and runtime-manifest.json with its signature, made by the minisign
// tool with a key of the fixture's own. Set VORN_TEST_RUNTIME_RELEASE_KEY to
// `key().public_key()` so that the code under test trusts it. Every file is a copy
// of its own (one link) with its manifest mode.
//
// What vornd and vorn are is the caller's choice: the daemon test program, or a
// copy of the machine's node, which as vornd runs the runtime-host stand-in with
// the built bridge module as the payload's vorn_runtime_bridge.node.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "minisign_tool.hpp"
#include "records/manifest.hpp"
#include "sha256_hex.hpp"
#include "temp_folder.hpp"

// The programs and the bridge module copied into a payload; an empty path leaves a
// stand-in file in its place (a shell script that exits 0 for vorn, placeholder
// bytes for the module).
struct PayloadPrograms {
  std::string vornd;
  std::string vorn;
  std::string bridge_module;
};

class PayloadFixture {
 public:
  // `daemon_program`: the daemon test program's path.
  PayloadFixture(const MinisignKey& key, const std::string& daemon_program, const std::string& version = "1.2.3",
                 const std::filesystem::path& base = {})
      : PayloadFixture(key, PayloadPrograms{daemon_program, {}, {}}, version, base) {}

  PayloadFixture(const MinisignKey& key, const PayloadPrograms& programs, const std::string& version,
                 const std::filesystem::path& base = {})
      : key_(key), version_(version) {
    const auto top = base.empty() ? folder_.path() : base;
    path_ = top / "runtime" / version;
    std::filesystem::create_directories(path_);
    place("vorn", programs.vorn, "#!/bin/sh\nexit 0\n", 0755);
    place("vornd", programs.vornd, "#!/bin/sh\nexit 0\n", 0755);
    put("better_sqlite3.node", "sqlite module", 0644);
    place("vorn_runtime_bridge.node", programs.bridge_module, "bridge module", 0644);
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
  [[nodiscard]] const vorn::records::RuntimeManifest& manifest() const { return manifest_; }

  // Writes a file of the payload (its folders made as needed).
  void put(const std::string& rel, const std::string& bytes, mode_t mode = 0644) const {
    const auto file = path_ / rel;
    std::filesystem::create_directories(file.parent_path());
    write_text(file, bytes);
    ::chmod(file.c_str(), mode);
  }

  // A copy of `source` at `rel`, or `bytes` when there is no source.
  void place(const std::string& rel, const std::string& source, const std::string& bytes, mode_t mode) const {
    if (source.empty()) return put(rel, bytes, mode);
    std::filesystem::copy_file(source, path_ / rel);
    ::chmod((path_ / rel).c_str(), mode);
  }

  // The manifest entry of a file as it is on disk now.
  [[nodiscard]] vorn::records::FileRef entry(const std::string& rel, std::uint16_t mode) const {
    const auto file = path_ / rel;
    return vorn::records::FileRef{rel, std::filesystem::file_size(file), sha256_file_hex(file), mode};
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
