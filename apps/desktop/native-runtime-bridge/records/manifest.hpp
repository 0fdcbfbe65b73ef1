#pragma once

// The runtime manifest: the signed description of an installed runtime payload,
// stored as runtime-manifest.json beside runtime-manifest.json.minisig. The system
// reads manifests and never writes one; the value built from a manifest serves only
// to make its canonical text, which a valid file must equal byte for byte.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "json/error.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "records/enums.hpp"
#include "records/tags.hpp"

namespace vorn::records {

inline constexpr std::uint64_t kMaxPayloadFileSize = 4294967296;  // 4 GiB, included
inline constexpr std::size_t kMaxManifestResources = 16;

struct FileRef {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
  std::optional<std::uint16_t> mode;

  // The array form needs all four elements, mode null for none; the object form may
  // leave mode out. As a value, mode is always a member: a number, or null.
  VORN_JSON_RECORD(FileRef);

  friend bool operator==(const FileRef&, const FileRef&) = default;
};

struct Source {
  std::string git_commit;
  std::string sdk_commit;

  VORN_JSON_RECORD(Source);

  friend bool operator==(const Source&, const Source&) = default;
};

struct RuntimeManifest {
  std::string schema;
  std::string app_version;
  RuntimeTarget target = RuntimeTarget::linux_x64;
  Source source;
  std::string protocol;
  std::string auth_protocol;
  FileRef cli;
  FileRef daemon;
  std::vector<FileRef> resources;
  std::string engine_ticket;

  // to_json_value gives the value whose canonical text, plus one line feed, a valid
  // manifest file is.
  VORN_JSON_RECORD(RuntimeManifest);

  friend bool operator==(const RuntimeManifest&, const RuntimeManifest&) = default;
};

// The executable names a payload of `target` must list as cli and daemon.
[[nodiscard]] std::string_view runtime_host_executable_for(RuntimeTarget target);
[[nodiscard]] std::string_view daemon_executable_for(RuntimeTarget target);

// The stored form of a manifest: the canonical text of its value, then one line
// feed. A manifest file is valid only when its bytes are exactly this text.
[[nodiscard]] std::string canonical_manifest_text(const RuntimeManifest& manifest);

// An optional 16-bit mode in a parsed value: null gives none, an integer from 0 to
// 65535 its value; a negative or larger integer is an invalid value, a floating
// value or any other kind a wrong kind. The engine file entries read their mode so.
[[nodiscard]] Result<std::optional<std::uint16_t>, json::ValueReadError> read_optional_mode(
    const json::JsonValue& value);

// The validity rules of a manifest that read without error. Answers only valid or
// invalid: which rule failed is never shown to anybody.
[[nodiscard]] bool check_runtime_manifest(const RuntimeManifest& manifest);

}  // namespace vorn::records
