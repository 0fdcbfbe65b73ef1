#pragma once

// The signed documents in an engine folder's ".provenance" folder and the checks run
// on their bytes once they are read: the release manifest (manifest.json), the sums
// file (SHA256SUMS.txt, read by records::parse_engine_sums), the installed-files list
// (installed-files.json, a records::Inventory) and the minisign signatures of the
// last two. Entry names in all three follow records::is_relative_name.
//
// Everything here works on bytes and parsed values; nothing touches the disk. Each
// refusal is final: the engine check reports it as an unverified proof.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "json/value.hpp"
#include "records/engine.hpp"

namespace vorn::sdk_engine {

// A refusal with nothing more to tell; every one becomes proof_unverified.
struct ProofRefused {
  friend bool operator==(const ProofRefused&, const ProofRefused&) = default;
};

template <class T = void>
using ProofResult = Result<T, ProofRefused>;

inline constexpr std::uint64_t kArchiveSizeLimit = 5368709120;  // 5 GiB
inline constexpr std::uint64_t kEngineFileSizeLimit = 4294967296;  // 4 GiB
inline constexpr std::uint64_t kEngineSizeLimit = 8589934592;  // 8 GiB
inline constexpr std::size_t kInventoryEntryLimit = 4096;

// The manifest's entry for the engine's target.
struct ReleaseTarget {
  std::string file;
  std::uint64_t size = 0;
  std::string sha256;
  std::string binary;
  std::optional<std::string> binary_sha256;

  friend bool operator==(const ReleaseTarget&, const ReleaseTarget&) = default;
};

// Their SHA-256 as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// One JSON value by the strict release reader; a leading UTF-8 byte-order mark is
// refused.
[[nodiscard]] ProofResult<json::JsonValue> parse_proof_json(std::string_view bytes);

// The proper ancestor folders of a "/"-separated relative path, shortest first:
// "a/b/c" gives "a", "a/b".
[[nodiscard]] std::vector<std::string_view> file_ancestors(std::string_view path);

// The manifest's target entry for the engine (version, chromium and target compared
// byte for byte). "binary_sha256" of another JSON type than a string counts as absent.
[[nodiscard]] ProofResult<ReleaseTarget> read_release_target(const json::JsonValue& manifest,
                                                             const records::BrowserWire& engine);

// The installed-files list against the engine, the manifest's target entry and the
// SHA-256 of manifest.json's bytes.
[[nodiscard]] ProofResult<> check_installed_inventory(const records::Inventory& inventory,
                                                      const records::BrowserWire& engine,
                                                      const ReleaseTarget& target, std::string_view manifest_sha256);

// Why a proof signature was refused.
enum class SignatureRefusal : std::uint8_t {
  shape,            // not the four-line signature file
  signature,        // not a prehashed signature by the release key over the document
  trusted_comment,  // a valid signature, but not with the required trusted comment
};

// The document's minisign signature by the runtime release key; with
// `required_comment`, its trusted comment must be exactly that text.
[[nodiscard]] Result<void, SignatureRefusal> verify_proof_signature(
    std::string_view document, std::string_view signature_file, std::optional<std::string_view> required_comment);

// The trusted comment installed-files.json.minisig must carry.
[[nodiscard]] std::string installed_files_comment(const records::BrowserWire& engine);

}  // namespace vorn::sdk_engine
