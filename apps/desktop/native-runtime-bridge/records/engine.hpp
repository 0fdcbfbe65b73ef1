#pragma once

// The records of an installed browser engine: the daemon's inventory (the reply of
// GET /v1/browsers), the engine folder's signed installed-files.json and its
// SHA256SUMS.txt. The JSON records are read from parsed values; texts are taken as
// they stand, and the engine verification checks them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/record.hpp"

namespace vorn::records {

struct ArchiveRef {
  std::string file;
  std::uint64_t size = 0;
  std::string sha256;
  VORN_JSON_RECORD(ArchiveRef);
  friend bool operator==(const ArchiveRef&, const ArchiveRef&) = default;
};

struct EngineFile {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
  std::optional<std::uint16_t> mode;  // absent or null: none; the array form needs the element
  VORN_JSON_RECORD(EngineFile);
  friend bool operator==(const EngineFile&, const EngineFile&) = default;
};

struct Inventory {
  std::string schema;
  std::uint32_t proof_revision = 0;
  std::string version;
  std::string chromium;
  std::string target;
  std::string release_manifest_sha256;
  ArchiveRef archive;
  std::string binary;
  std::vector<std::string> directories;
  std::vector<EngineFile> files;
  VORN_JSON_RECORD(Inventory);
  friend bool operator==(const Inventory&, const Inventory&) = default;
};

struct BrowserWire {
  std::string version;
  std::string chromium;
  std::string target;
  std::string path;
  std::string executable;
  std::string installed_at;
  std::uint64_t size_bytes = 0;
  bool is_default = false;  // member "default"

  // As a value, the eight members stand in name order: chromium, default,
  // executable, installed_at, path, size_bytes, target, version.
  VORN_JSON_RECORD(BrowserWire);
  friend bool operator==(const BrowserWire&, const BrowserWire&) = default;
};

struct BrowsersReply {
  std::vector<BrowserWire> items;
  VORN_JSON_RECORD(BrowsersReply);
  friend bool operator==(const BrowsersReply&, const BrowsersReply&) = default;
};

// File name to digest; names are unique and the order is never observed.
using EngineSums = std::unordered_map<std::string, std::string>;

// Reads SHA256SUMS.txt: non-empty UTF-8 without any carriage return, ending in a line
// feed; each non-empty line a 64-digit lower-case digest, two spaces and a relative
// name taken whole; no name twice. Any broken rule gives nothing for the whole text.
[[nodiscard]] std::optional<EngineSums> parse_engine_sums(std::string_view text);

// Four groups of one or more decimal digits separated by "." (leading zeros
// allowed), as in "126.0.6478.61".
[[nodiscard]] bool is_chromium_version(std::string_view text);

// An engine release: 1 to 64 ASCII bytes, a Chromium version, "-vorn." and a build
// number of one or more decimal digits ("126.0.6478.61-vorn.3"). The text is split
// at the first "-vorn.".
[[nodiscard]] bool is_engine_version(std::string_view text);

}  // namespace vorn::records
