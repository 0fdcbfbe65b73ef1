#pragma once

// Verification of the desktop release that a GUI peer presents to the daemon:
// release.json, SHA256SUMS.txt and SHA256SUMS.txt.minisig must prove a release signed
// with the runtime release key, of exactly the running runtime's version and source
// commits. Pure: no files, no state, any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "records/manifest.hpp"

namespace vorn::desktop_release {

inline constexpr std::size_t kReleaseLimit = 524288;
inline constexpr std::size_t kSumsLimit = 131072;
inline constexpr std::size_t kSignatureLimit = 8192;
inline constexpr std::uint64_t kMaxInstallerSize = 536870912;  // 512 MiB, included

enum class ReleaseFailure : std::uint8_t { OutOfBounds, BadSignature, BadSums, BadRelease };

struct VerifiedRelease {
  std::string release;    // release.json
  std::string sums;       // SHA256SUMS.txt
  std::string signature;  // SHA256SUMS.txt.minisig
  std::string version;
  std::string git_commit;
  std::string sdk_commit;
  std::string shell_sha256;  // the SHA-256 the peer's executable must have

  friend bool operator==(const VerifiedRelease&, const VerifiedRelease&) = default;
};

// The entry of this platform's installer in a release of `version`.
struct ReleaseTarget {
  std::string key;  // member of "files" and "integrity"
  std::string os;
  std::string arch;
  std::string installer;
  std::string file;
  std::string signature_file;
  std::string url;

  friend bool operator==(const ReleaseTarget&, const ReleaseTarget&) = default;
};

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits; none when the digest fails.
[[nodiscard]] std::optional<std::string> sha256_hex(std::string_view bytes);

[[nodiscard]] ReleaseTarget expected_release_target(std::string_view version);

// The release against the verified manifest of the running runtime. The first failing
// check decides the failure: the bounds, the runtime's target, the signature of the
// sums, the checksum lines, the hash of release.json, the release document's fields,
// and last the trusted comment "vorn-desktop <app_version>".
[[nodiscard]] Result<VerifiedRelease, ReleaseFailure> verify_desktop_release(
    std::string_view release, std::string_view sums, std::string_view signature,
    const records::RuntimeManifest& manifest);

}  // namespace vorn::desktop_release
