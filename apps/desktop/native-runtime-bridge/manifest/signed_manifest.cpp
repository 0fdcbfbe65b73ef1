/*
 * Takes manifest and signature bytes through a fixed chain of checks and hands out the parsed
 * manifest only when all of them pass. The signature comes before the JSON, so the parser sees
 * only bytes signed with the release key.
 */
#include "manifest/signed_manifest.hpp"

#include <string>

#include "manifest/minisign.hpp"
#include "manifest/release_key.hpp"
#include "records/tags.hpp"

namespace vorn::manifest {
namespace {

bool within(std::string_view bytes, std::size_t limit) { return !bytes.empty() && bytes.size() <= limit; }

std::string expected_comment(const records::RuntimeManifest& m) {
  std::string comment(records::kManifestSchema);
  comment += ' ';
  comment += m.app_version;
  comment += ' ';
  comment += records::runtime_target_as_str(m.target);
  return comment;
}

}  // namespace

Result<records::RuntimeManifest, ManifestFailure> verify_manifest_signature(std::string_view manifest,
                                                                           std::string_view signature) {
  if (!within(manifest, kManifestFileLimit) || !within(signature, kSignatureFileLimit)) {
    return fail(ManifestFailure::OutOfBounds);
  }
  const auto comment = verify_minisign(signature, manifest, runtime_release_key());
  // Every SignatureFailure becomes this one refusal, so the detailed reason stops here.
  if (!comment) return fail(ManifestFailure::BadSignature);
  auto parsed = records::RuntimeManifest::from_json(manifest);
  if (!parsed || !records::check_runtime_manifest(*parsed)) return fail(ManifestFailure::BadManifest);
  // Only the canonical text is accepted, so one manifest has exactly one signed form.
  if (records::canonical_manifest_text(*parsed) != manifest) return fail(ManifestFailure::BadManifest);
  // Possible only after parsing, because the expected text is built from the manifest's own
  // version and target. A mismatch counts as a signature failure, not a manifest one.
  if (*comment != expected_comment(*parsed)) return fail(ManifestFailure::BadSignature);
  return std::move(*parsed);
}

}  // namespace vorn::manifest
