#pragma once

// The release proof: this version's release.json, SHA256SUMS.txt and
// SHA256SUMS.txt.minisig as the release server publishes them, which the GUI peer
// pairing checks and hands to the daemon. Fetched over HTTPS once per run and kept
// unparsed in the host's cache; the cache lock is never held across the fetch.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/named_lock.hpp"
#include "common/result.hpp"

namespace vorn::desktop::native_transport {

// Why a preflight (or its release fetch) failed.
enum class PreflightFailure : std::uint8_t {
  Offline,   // the release server could not be reached, or a body could not be read
  Unusable,  // a status other than 200, a document over its limit, or no fetch could start
  Service,   // no usable daemon child, the pairing failed, or the peer slot is unusable
};
[[nodiscard]] std::string_view failure_name(PreflightFailure failure);

inline constexpr std::size_t kReleaseLimit = 524'288;
inline constexpr std::size_t kSumsLimit = 131'072;
inline constexpr std::size_t kSignatureLimit = 8'192;
inline constexpr std::chrono::milliseconds kReleaseFetchLimit{3000};

struct ReleaseProof {
  std::string release;    // release.json
  std::string sums;       // SHA256SUMS.txt
  std::string signature;  // SHA256SUMS.txt.minisig
};

// Where the proof of one version is fetched from.
struct ReleaseSource {
  std::string folder;                  // ends in "/"
  std::optional<std::string> ca_file;  // in place of the system trust store; test builds only
};

// The build's release server + "/vorn-releases/desktop/" + version + "/". Test
// builds take VORN_TEST_RELEASE_SERVER for the server and VORN_TEST_RELEASE_CA for
// the certificate authority that signs its certificate.
[[nodiscard]] ReleaseSource release_source(std::string_view version);

// The three documents, fetched concurrently with a dedicated client: 3 s per
// request, no redirects, status exactly 200, each within its limit (announced or
// read). The first failure ends all three. Blocks the calling thread.
[[nodiscard]] Result<ReleaseProof, PreflightFailure> fetch_release_proof(const ReleaseSource& source);

using ReleaseProofCache = NamedLock<std::optional<ReleaseProof>>;

// The cached proof, else a fetch on the blocking pool whose result fills the cache
// (the last of racing fetches to finish is kept).
[[nodiscard]] boost::asio::awaitable<Result<ReleaseProof, PreflightFailure>> native_release_metadata(
    ReleaseProofCache& cache, boost::asio::any_io_executor blocking, std::string version);

}  // namespace vorn::desktop::native_transport
