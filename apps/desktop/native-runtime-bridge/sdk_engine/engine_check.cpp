/*
 * Picks the default engine from the daemon's inventory and proves its folder on disk.
 * check_engine_inventory validates the reply, chooses the entry and ties its path to the home;
 * verify_engine_folder then checks the proof files and uses the signed file list they give to hash
 * the files under "browser". Trust runs from signature to list to file, so the order of the steps
 * matters. Failures return early as an EngineCheckFailure, and both folders stay open in the
 * result.
 */
#include "sdk_engine/engine_check.hpp"

#include <algorithm>
#include <array>
#include <type_traits>
#include <utility>

#include "platform/constants.hpp"
#include "records/engine.hpp"
#include "records/enums.hpp"
#include "records/path_equality.hpp"
#include "sdk_engine/proof_documents.hpp"

namespace vorn::sdk_engine {
namespace {

using Kind = EngineCheckFailure::Kind;
using protection::VerifiedFolder;

constexpr std::string_view kByteOrderMark = "\xef\xbb\xbf";
constexpr std::size_t kInstalledAtLimit = 64;

constexpr std::string_view kManifest = "manifest.json";
constexpr std::string_view kSums = "SHA256SUMS.txt";
constexpr std::string_view kSumsSignature = "SHA256SUMS.txt.minisig";
constexpr std::string_view kInstalledFiles = "installed-files.json";
constexpr std::string_view kInstalledFilesSignature = "installed-files.json.minisig";

// A proof file's name and the byte limit passed along when it is read.
struct ProofFile {
  std::string_view name;
  std::size_t limit;
};
// In the order they are registered.
constexpr std::array<ProofFile, 5> kProofFiles = {{
    {kManifest, 524288},
    {kSums, 131072},
    {kSumsSignature, 8192},
    {kInstalledFiles, 1048576},
    {kInstalledFilesSignature, 8192},
}};

std::unexpected<EngineCheckFailure> failed(Kind kind) { return std::unexpected(EngineCheckFailure{kind, {}}); }

// Turns a condition into a result, so that VORN_TRY can leave the calling function when it does
// not hold. Without a second argument the failure is proof_unverified.
EngineResult<void> require(bool holds, Kind otherwise = Kind::proof_unverified) {
  if (!holds) return failed(otherwise);
  return {};
}

// The result's value, or its error turned into a failure by `map`.
template <class T, class E, class Map>
EngineResult<T> mapped(Result<T, E> result, Map map) {
  if (!result) return std::unexpected(map(result.error()));
  // A void result has no value to move out, and the other branch would not compile for it.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// A low-level step: timed_out for a set flag or a passed deadline, else
// proof_unverified (or, by engine_failure_from_io, file_mismatch for a missing file).
template <class T>
EngineResult<T> step(IoResult<T> result, EngineCheckFailure (*map)(const IoError&) = engine_failure_from_error) {
  return mapped(std::move(result), map);
}

// A proof document refused: proof_unverified.
template <class T, class E>
EngineResult<T> proven(Result<T, E> result) {
  return mapped(std::move(result), [](const E&) { return EngineCheckFailure{Kind::proof_unverified, {}}; });
}

// `name` must be one of kProofFiles: the iterator from find is used without a comparison with the
// end.
std::size_t limit_of(std::string_view name) {
  return std::ranges::find(kProofFiles, name, &ProofFile::name)->limit;
}

std::string joined(std::string_view folder, std::string_view name) {
  std::string path(folder);
  path += '/';
  path += name;
  return path;
}

// 1 to 64 printable ASCII characters, from the space (32) to the tilde (126); the text is not
// parsed as a time.
bool is_installed_at(std::string_view text) {
  return !text.empty() && text.size() <= kInstalledAtLimit &&
         std::ranges::all_of(text, [](char c) { return c >= 32 && c <= 126; });
}

// Looks at the form of the entry's values only and touches no disk. Whether the target and the
// path fit this runtime is decided later, and for the chosen entry alone.
bool passes_value_rules(const records::BrowserWire& e) {
  return records::is_engine_version(e.version) && records::is_chromium_version(e.chromium) &&
         records::runtime_target_from_name(e.target).has_value() && records::parse_binding_path(e.path) &&
         records::parse_binding_path(e.executable) && e.size_bytes <= kEngineSizeLimit && is_installed_at(e.installed_at);
}

// A folder comparison: a name missing on disk, then a name not expected.
EngineCheckFailure engine_failure_from_walk(const protection::SnapshotFailure& failure) {
  // Without a difference the comparison itself failed, for example by an I/O error, so the error
  // decides the kind.
  if (!failure.difference) return engine_failure_from_error(failure.error);
  if (failure.difference->kind == protection::DifferenceKind::Missing) return {Kind::file_mismatch, {}};
  // The unexpected name goes along in the failure; a missing one is reported without its name.
  return {Kind::unexpected_file, failure.difference->name};
}

EngineResult<void> compare_snapshot(const VerifiedFolder& folder) {
  auto compared = protection::verify_snapshot_detailed(folder);
  if (!compared) return std::unexpected(engine_failure_from_walk(compared.error()));
  return {};
}

EngineResult<std::string> read_proof(const VerifiedFolder& provenance, std::string_view name,
                                     const RequestLimits& limits) {
  return step(read_proof_file(provenance, name, limit_of(name), limits));
}

// The open proof folder and the file list it vouches for. The folder is kept because it is
// compared once more after the engine's files have been hashed.
struct Provenance {
  VerifiedFolder folder;
  records::Inventory inventory;
};

// The proof files, exactly, and what they prove: the signed sums, the manifest
// they list, its entry for the engine, and the signed list of installed files.
EngineResult<Provenance> verify_provenance(const records::BrowserWire& entry, std::string_view folder,
                                           std::string_view home, const RequestLimits& limits) {
  // The inventory starts empty and is filled near the end; the caller gets it only if every check
  // after that passes.
  Provenance proof{VORN_TRY(step(protection::open_beneath(joined(folder, ".provenance"), home))), {}};
  // All five names are registered before the folder is walked. A file that cannot be added ends
  // the check here.
  for (const ProofFile& file : kProofFiles) VORN_TRY(step(protection::add_file(proof.folder, file.name)));
  VORN_TRY(step(protection::walk_folder_snapshot(proof.folder, nullptr)));

  const std::string manifest = VORN_TRY(read_proof(proof.folder, kManifest, limits));
  const std::string sums_text = VORN_TRY(read_proof(proof.folder, kSums, limits));
  const std::string sums_signature = VORN_TRY(read_proof(proof.folder, kSumsSignature, limits));
  // The signature is checked over the raw text before the sums are parsed, so nothing is taken
  // from an unsigned list.
  VORN_TRY(proven(verify_proof_signature(sums_text, sums_signature, std::nullopt)));
  const auto sums = records::parse_engine_sums(sums_text);
  VORN_TRY(require(sums.has_value()));

  const std::string manifest_sha256 = sha256_hex(manifest);
  // A name that is not listed and a name listed with another digest both give false.
  const auto listed = [&](const std::string& name, std::string_view digest) {
    const auto found = sums->find(name);
    return found != sums->end() && found->second == digest;
  };
  // The manifest has no signature of its own in this check. It is bound by its digest in the
  // signed sums, and so must match before its JSON is read.
  VORN_TRY(require(listed(std::string(kManifest), manifest_sha256)));
  const json::JsonValue manifest_value = VORN_TRY(proven(parse_proof_json(manifest)));
  const ReleaseTarget target = VORN_TRY(proven(read_release_target(manifest_value, entry)));
  // The release file the manifest names for this engine must be in the signed sums as well, with
  // the same digest, so the two documents cannot disagree about it.
  VORN_TRY(require(listed(target.file, target.sha256)));

  const std::string installed = VORN_TRY(read_proof(proof.folder, kInstalledFiles, limits));
  const std::string installed_signature = VORN_TRY(read_proof(proof.folder, kInstalledFilesSignature, limits));
  // Unlike the sums, this signature is checked with a comment built from the entry, which ties the
  // file list to this engine.
  VORN_TRY(proven(verify_proof_signature(installed, installed_signature, installed_files_comment(entry))));
  const json::JsonValue installed_value = VORN_TRY(proven(parse_proof_json(installed)));
  proof.inventory = VORN_TRY(proven(records::Inventory::from_value(installed_value)));
  // Brings the two chains together: the signed file list is checked against the entry, the release
  // target and the digest of the manifest read above.
  VORN_TRY(proven(check_installed_inventory(proof.inventory, entry, target, manifest_sha256)));
  return proof;
}

// Every listed folder and file, each file of its listed size and digest; the total
// size and whether the binary was among them.
struct FilesSeen {
  std::uint64_t total = 0;
  bool binary = false;
};

EngineResult<FilesSeen> verify_listed_files(VerifiedFolder& browser, const records::Inventory& inventory,
                                            const RequestLimits& limits) {
  for (const std::string& directory : inventory.directories) {
    // Checked for each item, so a cancel or a passed deadline ends a long list early.
    VORN_TRY(step(check_limits(limits)));
    VORN_TRY(step(protection::add_folder(browser, directory)));
  }
  FilesSeen seen;
  for (const records::EngineFile& file : inventory.files) {
    VORN_TRY(step(check_limits(limits)));
    // The other mapping is used here because a listed file that does not exist is a file_mismatch,
    // not an unverified proof.
    VORN_TRY(step(protection::add_file(browser, file.path), engine_failure_from_io));
    const protection::FileRecord now = VORN_TRY(step(protection::current_file_record(browser, file.path),
                                                     engine_failure_from_io));
    // The size is compared before the hash, so a file of the wrong length is refused without being
    // read through.
    VORN_TRY(require(now.size == file.size, Kind::file_mismatch));
    const protection::VerifiedFile* held = VORN_TRY(step(protection::find_file(browser, file.path)));
    const std::string digest = VORN_TRY(step(hash_entry_file(*held, file.size, limits)));
    VORN_TRY(require(digest == file.sha256, Kind::file_mismatch));
    // The builtin returns true when the 64-bit sum would wrap. A wrapped total would be small and
    // could pass the size comparison in verify_engine_folder.
    VORN_TRY(require(!__builtin_add_overflow(seen.total, file.size, &seen.total)));
    seen.binary = seen.binary || file.path == inventory.binary;
  }
  return seen;
}

// The folder two levels above `folder`, which is the runtime home.
std::optional<std::string_view> home_of(std::string_view folder) {
  // For "/h/browsers/v" the last slash is at 11 and the one before it at 2, which gives "/h"; for
  // "/browsers/v" the second is at 0, which gives "/". A last slash at 0 is refused first, since
  // last - 1 would wrap round and search from the end.
  const auto last = folder.rfind('/');
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  const auto above = folder.rfind('/', last - 1);
  if (above == std::string_view::npos) return std::nullopt;
  return above == 0 ? std::string_view("/") : folder.substr(0, above);
}

}  // namespace

EngineResult<VerifiedEngine> check_engine_inventory(std::string_view body, std::string_view home,
                                                    std::string_view runtime_target,
                                                    std::optional<std::string_view> requested_version,
                                                    const RequestLimits& limits) {
  // An empty or oversized body is refused before the limits are looked at, so it is
  // invalid_inventory even when the deadline has passed.
  VORN_TRY(require(!body.empty() && body.size() <= kInventoryBodyLimit, Kind::invalid_inventory));
  VORN_TRY(require(check_limits(limits).has_value(), Kind::timed_out));
  VORN_TRY(require(!body.starts_with(kByteOrderMark), Kind::invalid_inventory));
  auto reply = records::BrowsersReply::from_json(body);
  VORN_TRY(require(reply.has_value(), Kind::invalid_inventory));

  const records::BrowserWire* chosen = nullptr;
  for (const records::BrowserWire& entry : reply->items) {
    // Applies to entries that are not the default too, so one malformed entry refuses the whole
    // inventory. Entries are taken in order, and the first broken rule decides the kind.
    VORN_TRY(require(passes_value_rules(entry), Kind::invalid_inventory));
    if (!entry.is_default) continue;
    VORN_TRY(require(chosen == nullptr, Kind::multiple_default_engines));
    // Points into `reply`, which must stay alive and unchanged until the folder check returns.
    chosen = &entry;
  }
  VORN_TRY(require(chosen != nullptr, Kind::no_default_engine));
  VORN_TRY(require(!requested_version || *requested_version == chosen->version, Kind::release_mismatch));
  // The entry must match both the target this bridge was built for and the one the runtime
  // reports.
  VORN_TRY(require(chosen->target == platform::kRuntimeTarget && chosen->target == runtime_target));
  // With home "/h" and version "v" the path must be "/h/browsers/v". This keeps the daemon from
  // naming a folder elsewhere, and lets home_of get the home back by going up two levels.
  VORN_TRY(require(records::same_path(chosen->path, joined(joined(home, "browsers"), chosen->version))));
  return verify_engine_folder(*chosen, chosen->path, limits);
}

EngineResult<VerifiedEngine> verify_engine_folder(const records::BrowserWire& entry, std::string_view folder,
                                                  const RequestLimits& limits) {
  VORN_TRY(require(check_limits(limits).has_value(), Kind::timed_out));
  const auto home = home_of(folder);
  VORN_TRY(require(home.has_value()));
  Provenance proof = VORN_TRY(verify_provenance(entry, folder, *home, limits));
  const records::Inventory& inventory = proof.inventory;

  VerifiedFolder browser = VORN_TRY(step(protection::open_beneath(joined(folder, "browser"), *home)));
  const FilesSeen seen = VORN_TRY(verify_listed_files(browser, inventory, limits));
  // The signed list must contain its own binary, and the entry's size must cover the listed files:
  // a total of 900 fits an entry of 1000, but 1001 does not.
  VORN_TRY(require(seen.binary && entry.size_bytes >= seen.total));
  // Runs after every listed name is registered, so a name on disk that is not in the list shows up
  // as unexpected_file.
  VORN_TRY(compare_snapshot(browser));
  for (const std::string& directory : inventory.directories) {
    VORN_TRY(step(protection::recheck_folder(browser, directory)));
  }
  // Hashing can take long, so the proof folder is compared again to notice a change made to it
  // meanwhile.
  VORN_TRY(compare_snapshot(proof.folder));
  // An exact text comparison, unlike the one for the folder path: the entry must name the very
  // binary that was hashed.
  VORN_TRY(require(entry.executable == joined(joined(folder, "browser"), inventory.binary)));
  // Both folders move into the result, so they stay open for as long as the caller keeps it.
  return VerifiedEngine{entry, std::move(proof.folder), std::move(browser)};
}

json::JsonValue serialize_engine(const records::BrowserWire& entry) { return entry.to_json_value(); }

}  // namespace vorn::sdk_engine
