/*
 * Checks that the proof documents agree with each other and with the engine entry. The manifest
 * must name the engine's version, chromium and target; its target entry then gives the archive and
 * binary that the installed-files list has to repeat, along with the digest of the manifest's own
 * bytes. Parsing and comparing do not look at signatures: verify_proof_signature is a separate
 * step the caller has to run on the raw bytes.
 */
#include "sdk_engine/proof_documents.hpp"

#include <set>

#include "json/reader.hpp"
#include "manifest/minisign.hpp"
#include "manifest/release_key.hpp"
#include "records/forms.hpp"
#include "records/names.hpp"
#include "sdk_engine/digest.hpp"

namespace vorn::sdk_engine {
namespace {

using json::JsonValue;
using records::is_relative_name;
using records::is_sha256_text;

constexpr std::string_view kByteOrderMark = "\xef\xbb\xbf";
constexpr std::string_view kManifestSchema = "vorn-release-manifest/v1";
constexpr std::string_view kInventorySchema = "vorn-engine-installed-files/v1";

std::unexpected<ProofRefused> refused() { return std::unexpected(ProofRefused{}); }

ProofResult<> require(bool holds) {
  if (!holds) return refused();
  return {};
}

bool is_text(const JsonValue* value, std::string_view expected) {
  return value != nullptr && value->is_text() && *value->as_text() == expected;
}

ProofResult<std::string> text_member(const JsonValue& object, std::string_view name) {
  const JsonValue* value = object.find(name);
  if (value == nullptr || !value->is_text()) return refused();
  return *value->as_text();
}

// The listed folders, then every file with its ancestors, then the total size;
// gives the binary's listed digest when the binary is among the files.
ProofResult<std::optional<std::string>> check_listed_entries(const records::Inventory& inventory) {
  // The set holds views into the inventory's strings, so the inventory must stay unchanged while
  // this function runs. Duplicates that the set would hide are caught by the order test below.
  const std::set<std::string_view> directories(inventory.directories.begin(), inventory.directories.end());
  for (std::size_t i = 0; i < inventory.directories.size(); ++i) {
    const std::string& directory = inventory.directories[i];
    VORN_TRY_VOID(require(is_relative_name(directory)));
    // Strict byte order also rules out duplicates, since "a" < "a" is false. Sorting is by plain
    // bytes, not by folder: "a-b" comes before "a/b" because "-" is 0x2d and "/" is 0x2f.
    VORN_TRY_VOID(require(i == 0 || inventory.directories[i - 1] < directory));
  }
  std::set<std::string_view> ancestors;
  std::optional<std::string> binary_sha256;
  std::uint64_t total = 0;
  const records::EngineFile* previous = nullptr;
  for (const records::EngineFile& file : inventory.files) {
    VORN_TRY_VOID(require(is_relative_name(file.path) && (previous == nullptr || previous->path < file.path)));
    VORN_TRY_VOID(require(is_sha256_text(file.sha256) && file.size <= kEngineFileSizeLimit));
    // A path cannot be both a folder and a file, and a file record that carries a mode is refused.
    VORN_TRY_VOID(require(!directories.contains(file.path) && !file.mode));
    for (const std::string_view ancestor : file_ancestors(file.path)) ancestors.insert(ancestor);
    if (file.path == inventory.binary) binary_sha256 = file.sha256;
    // The builtin returns true when the sum wraps, which would otherwise let a huge total pass the
    // limit below. The caller's limit of 4096 entries at 4 GiB each already keeps the sum within
    // 2^44, but this loop does not rely on it.
    VORN_TRY_VOID(require(!__builtin_add_overflow(total, file.size, &total)));
    previous = &file;
  }
  // Each folder above a file must be listed itself: "a/b/c" needs both "a" and "a/b". The reverse
  // is not required, so a listed folder may hold no files.
  for (const std::string_view ancestor : ancestors) VORN_TRY_VOID(require(directories.contains(ancestor)));
  VORN_TRY_VOID(require(total <= kEngineSizeLimit));
  return binary_sha256;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  Sha256Stream stream;
  stream.update({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
  // Hashing memory fails only when the library cannot allocate; the empty text then
  // matches no listed digest.
  return stream.finish_hex().value_or(std::string());
}

ProofResult<JsonValue> parse_proof_json(std::string_view bytes) {
  // Refused here, before the JSON reader sees the bytes.
  if (bytes.starts_with(kByteOrderMark)) return refused();
  auto value = json::parse_release_json(bytes);
  if (!value) return refused();
  return std::move(*value);
}

std::vector<std::string_view> file_ancestors(std::string_view path) {
  std::vector<std::string_view> ancestors;
  // Each slash ends one ancestor, so a name without a slash gives an empty list. The views point
  // into the text behind `path`, which must outlive the result.
  for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    ancestors.push_back(path.substr(0, slash));
  }
  return ancestors;
}

ProofResult<ReleaseTarget> read_release_target(const JsonValue& manifest, const records::BrowserWire& engine) {
  VORN_TRY_VOID(require(manifest.is_object() && is_text(manifest.find("schema"), kManifestSchema)));
  VORN_TRY_VOID(require(is_text(manifest.find("version"), engine.version)));
  VORN_TRY_VOID(require(is_text(manifest.find("chromium"), engine.chromium)));
  const JsonValue* targets = manifest.find("targets");
  VORN_TRY_VOID(require(targets != nullptr && targets->is_object()));
  const JsonValue* entry = targets->find(engine.target);
  VORN_TRY_VOID(require(entry != nullptr && entry->is_object()));

  ReleaseTarget target;
  target.file = VORN_TRY(text_member(*entry, "file"));
  const JsonValue* size = entry->find("size");
  // A number that has no unsigned form gives a null pointer here and is refused, which makes the
  // dereference below valid.
  VORN_TRY_VOID(require(size != nullptr && size->is_number() && size->as_unsigned() != nullptr));
  target.size = *size->as_unsigned();
  target.sha256 = VORN_TRY(text_member(*entry, "sha256"));
  target.binary = VORN_TRY(text_member(*entry, "binary"));
  // The only optional member of the entry. Once it is present as a string it must be a proper
  // digest, or the whole entry is refused below.
  if (const JsonValue* digest = entry->find("binary_sha256"); digest != nullptr && digest->is_text()) {
    target.binary_sha256 = *digest->as_text();
  }

  VORN_TRY_VOID(require(is_relative_name(target.file) && target.size >= 1 && target.size <= kArchiveSizeLimit));
  VORN_TRY_VOID(require(is_sha256_text(target.sha256) && is_relative_name(target.binary)));
  VORN_TRY_VOID(require(!target.binary_sha256 || is_sha256_text(*target.binary_sha256)));
  return target;
}

ProofResult<> check_installed_inventory(const records::Inventory& inventory, const records::BrowserWire& engine,
                                        const ReleaseTarget& target, std::string_view manifest_sha256) {
  VORN_TRY_VOID(require(inventory.schema == kInventorySchema && inventory.proof_revision == 1));
  VORN_TRY_VOID(require(inventory.version == engine.version && inventory.chromium == engine.chromium &&
                        inventory.target == engine.target));
  // Ties the list to the exact bytes of one manifest: the same JSON with different spacing has
  // another digest and is refused.
  VORN_TRY_VOID(require(inventory.release_manifest_sha256 == manifest_sha256));
  const records::ArchiveRef& archive = inventory.archive;
  VORN_TRY_VOID(require(archive.file == target.file && archive.size == target.size &&
                        archive.sha256 == target.sha256 && archive.size >= 1 && archive.size <= kArchiveSizeLimit));
  VORN_TRY_VOID(require(inventory.binary == target.binary && is_relative_name(inventory.binary)));
  // Folders and files share one limit, so 96 folders leave room for 4000 files. It is tested
  // before check_listed_entries builds its sets, which bounds their work.
  VORN_TRY_VOID(require(!inventory.files.empty() &&
                        inventory.directories.size() + inventory.files.size() <= kInventoryEntryLimit));
  const std::optional<std::string> binary_sha256 = VORN_TRY(check_listed_entries(inventory));
  // An empty optional never equals a set one, so when the manifest gives a digest, a binary absent
  // from the listed files is refused here too. When the manifest gives none, nothing is compared.
  if (target.binary_sha256) VORN_TRY_VOID(require(binary_sha256 == target.binary_sha256));
  return {};
}

Result<void, SignatureRefusal> verify_proof_signature(std::string_view document, std::string_view signature_file,
                                                      std::optional<std::string_view> required_comment) {
  auto comment = manifest::verify_minisign(signature_file, document, manifest::runtime_release_key());
  if (!comment) {
    // Only a layout failure is reported as shape; every other failure of the verifier becomes
    // signature.
    const bool shape = comment.error() == manifest::SignatureFailure::layout;
    return std::unexpected(shape ? SignatureRefusal::shape : SignatureRefusal::signature);
  }
  // Compared only after the signature has been accepted, so trusted_comment means that the
  // signature itself was valid.
  if (required_comment && *comment != *required_comment) return std::unexpected(SignatureRefusal::trusted_comment);
  return {};
}

std::string installed_files_comment(const records::BrowserWire& engine) {
  return std::string(kInventorySchema) + " " + engine.version + " " + engine.target + " revision 1";
}

}  // namespace vorn::sdk_engine
