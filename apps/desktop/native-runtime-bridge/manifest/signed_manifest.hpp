#pragma once

// The signed runtime manifest: runtime-manifest.json and runtime-manifest.json.minisig
// of a runtime payload, turned from their bytes into a verified manifest. Pure: no
// files, no state, any thread.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/result.hpp"
#include "records/manifest.hpp"

namespace vorn::manifest {

inline constexpr std::size_t kManifestFileLimit = 16384;
inline constexpr std::size_t kSignatureFileLimit = 8192;

// Which of the three kinds of refusal; never which rule failed.
enum class ManifestFailure : std::uint8_t {
  OutOfBounds,   // an input is empty or too large
  BadSignature,  // signature file layout, key, signature or trusted comment
  BadManifest,   // does not read, breaks a field rule or is not in canonical form
};

// Checks, in this order: the sizes (manifest 1 to 16384 bytes, signature 1 to 8192),
// the signature over the manifest's exact bytes with the runtime release key, the
// manifest's field rules, that the bytes are exactly the manifest's canonical text,
// and last the trusted comment "vorn-runtime-manifest/v1 <app_version> <target>".
[[nodiscard]] Result<records::RuntimeManifest, ManifestFailure> verify_manifest_signature(
    std::string_view manifest, std::string_view signature);

}  // namespace vorn::manifest
