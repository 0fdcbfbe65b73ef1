#pragma once

// An installed browser engine in a runtime home: <home>/browsers/<version>/ holding
// browser/ (the engine's files) and .provenance/ (manifest.json, SHA256SUMS.txt,
// installed-files.json and the two signatures), the signatures made by the minisign
// tool with the given key. Set VORN_TEST_RUNTIME_RELEASE_KEY to the key's public key
// so that the code under test trusts it.
//
// put() writes a file and lists it; writing below browser() directly changes the
// disk only, as damage would. sign() writes the proof documents for what is listed
// and the fields below, which tests may change first.

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "minisign_tool.hpp"
#include "records/engine.hpp"
#include "sha256_hex.hpp"
#include "temp_folder.hpp"

class EngineFixture {
 public:
  static constexpr const char* kVersion = "131.0.6778.86-vorn.2";
  static constexpr const char* kChromium = "131.0.6778.86";
  static constexpr const char* kTarget = "linux-x64";
  static constexpr const char* kBinary = "vorn-browser";

  // The manifest's entry for the target; the archive itself is not installed.
  struct Release {
    std::string file = std::string("vorn-browser-") + kVersion + "-linux-x64.tar.zst";
    std::uint64_t size = 123456;
    std::string sha256 = std::string(64, 'a');
    std::string binary = kBinary;
    std::optional<std::string> binary_sha256;  // set to the binary's digest by sign() unless cleared
    bool with_binary_sha256 = true;
  };

  // A small engine, signed: the binary and, unless `binary_only`, three files in
  // nested folders.
  EngineFixture(const MinisignKey& key, const std::filesystem::path& home, bool binary_only = false) : key_(key) {
    folder_ = home / "browsers" / kVersion;
    entry = {kVersion, kChromium, kTarget, folder_.string(), (browser() / kBinary).string(),
             "2026-12-17T05:00:00.000Z", 0, true};
    for (const auto& dir : {home / "browsers", folder_, provenance(), browser()}) {
      std::filesystem::create_directories(dir);
      ::chmod(dir.c_str(), 0755);
    }
    put(kBinary, "#!/bin/sh\necho engine\n", 0755);
    if (!binary_only) {
      put("lib/libengine.so", std::string(70000, 'e'));  // more than one 64 KiB read
      put("resources/locales/en-US.pak", "en-US strings");
      put("resources/resources.pak", "resources");
    }
    sign();
  }

  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }
  [[nodiscard]] std::filesystem::path browser() const { return folder_ / "browser"; }
  [[nodiscard]] std::filesystem::path provenance() const { return folder_ / ".provenance"; }

  // The inventory entry of this engine, the daemon's default.
  vorn::records::BrowserWire entry;
  Release release;
  std::string installed_files_comment =
      std::string("vorn-engine-installed-files/v1 ") + kVersion + " " + kTarget + " revision 1";
  vorn::records::Inventory inventory;  // as sign() wrote it

  // The daemon's GET /v1/browsers reply naming `entry`.
  [[nodiscard]] std::string body() const { return vorn::records::BrowsersReply{{entry}}.to_json(); }

  // Writes the engine file `rel` (folders 0755 made as needed) and lists it.
  void put(const std::string& rel, const std::string& bytes, mode_t mode = 0644) {
    const auto file = browser() / rel;
    for (auto dir = file.parent_path(); dir != browser(); dir = dir.parent_path()) {
      std::filesystem::create_directories(dir);
      ::chmod(dir.c_str(), 0755);
    }
    write_text(file, bytes);
    ::chmod(file.c_str(), mode);
    listed_[rel] = vorn::records::EngineFile{rel, bytes.size(), sha256_hex(bytes), std::nullopt};
  }

  // The proof documents for the listed files, `release` and `entry`; also sets the
  // entry's size to the listed total.
  void sign() {
    inventory.files.clear();
    std::set<std::string> directories;
    std::uint64_t total = 0;
    for (const auto& [rel, file] : listed_) {
      inventory.files.push_back(file);
      total += file.size;
      for (auto slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
        directories.insert(rel.substr(0, slash));
      }
    }
    if (release.with_binary_sha256) {
      const auto binary = listed_.find(release.binary);
      release.binary_sha256 = binary == listed_.end() ? std::string(64, 'b') : binary->second.sha256;
    } else {
      release.binary_sha256.reset();
    }
    entry.size_bytes = total;

    const std::string manifest = manifest_text();
    write(".provenance/manifest.json", manifest);
    const std::string sums = sha256_hex(manifest) + "  manifest.json\n" + release.sha256 + "  " + release.file + "\n";
    write(".provenance/SHA256SUMS.txt", sums);
    write(".provenance/SHA256SUMS.txt.minisig", key_.sign(sums, "timestamp:1797484228\tfile:SHA256SUMS.txt\thashed"));

    inventory.schema = "vorn-engine-installed-files/v1";
    inventory.proof_revision = 1;
    inventory.version = entry.version;
    inventory.chromium = entry.chromium;
    inventory.target = entry.target;
    inventory.release_manifest_sha256 = sha256_hex(manifest);
    inventory.archive = {release.file, release.size, release.sha256};
    inventory.binary = release.binary;
    inventory.directories.assign(directories.begin(), directories.end());
    const std::string installed = inventory.to_json();
    write(".provenance/installed-files.json", installed);
    write(".provenance/installed-files.json.minisig", key_.sign(installed, installed_files_comment));
  }

 private:
  std::string manifest_text() const {
    std::string target = R"({"file":")" + release.file + R"(","size":)" + std::to_string(release.size) +
                         R"(,"sha256":")" + release.sha256 + R"(","binary":")" + release.binary + '"';
    if (release.binary_sha256) target += R"(,"binary_sha256":")" + *release.binary_sha256 + '"';
    return R"({"schema":"vorn-release-manifest/v1","version":")" + entry.version + R"(","chromium":")" +
           entry.chromium + R"(","targets":{")" + entry.target + R"(":)" + target + "}}}\n";
  }

  void write(const std::string& rel, const std::string& bytes) const {
    write_text(folder_ / rel, bytes);
    ::chmod((folder_ / rel).c_str(), 0644);
  }

  const MinisignKey& key_;
  std::filesystem::path folder_;
  std::map<std::string, vorn::records::EngineFile> listed_;
};
