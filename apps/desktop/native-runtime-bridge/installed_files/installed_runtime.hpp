#pragma once

// An installed runtime payload (the executables, the modules and the signed
// manifest pair) proved to be exactly what the manifest lists and signs, held open
// so that later re-checks need not hash it again, and bound to the process that
// runs it: this process's own image, a peer, or none (set-up).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "peer/peer_process.hpp"
#include "protection/current_process.hpp"
#include "protection/verified_folder.hpp"
#include "records/manifest.hpp"
#include "runtime_error/runtime_error.hpp"

namespace vorn::installed_files {

using runtime::IoError;
using runtime::IoResult;

inline constexpr std::string_view kManifestName = "runtime-manifest.json";
inline constexpr std::string_view kSignatureName = "runtime-manifest.json.minisig";
inline constexpr std::size_t kManifestLimit = 16384;
inline constexpr std::size_t kSignatureLimit = 8192;
inline constexpr std::size_t kHashBlock = 65536;

enum class MainExecutable : std::uint8_t { Daemon, Cli };

struct NoBinding {};
using Binding = std::variant<NoBinding, protection::ImageBinding, peer::SharedPeer>;

struct InstalledRuntime {
  records::RuntimeManifest manifest;
  protection::VerifiedFolder folder;
  std::vector<records::FileRef> files;  // cli, daemon, then the resources
  std::string main_path;
  std::string manifest_bytes;
  std::string signature_bytes;
  Binding binding;
};

struct PayloadFolder {
  protection::VerifiedFolder folder;
  std::string manifest_bytes;
  std::string signature_bytes;
};

// "installed runtime payload unavailable", kind PermissionDenied.
[[nodiscard]] IoError payload_refusal();
[[nodiscard]] bool is_payload_refusal(const IoError& error);

// A NotFound error relabelled PayloadMissing with `name`; any other is unchanged.
[[nodiscard]] IoError payload_missing_error(IoError error, std::string_view name);

// The whole content of a file of 1 to `limit` bytes that does not grow while read.
[[nodiscard]] IoResult<std::string> read_bounded_file(const protection::ObjectHandle& file, std::size_t limit);
// The lower-case hexadecimal SHA-256 of exactly `size` bytes of a file no longer
// than that, read in 64 KiB blocks into one buffer.
[[nodiscard]] IoResult<std::string> sha256_file(const protection::ObjectHandle& file, std::uint64_t size);

// Opens the payload folder from its trust root and reads the manifest pair.
[[nodiscard]] IoResult<PayloadFolder> open_payload_folder(std::string_view path);

[[nodiscard]] IoResult<InstalledRuntime> load_installed_runtime(std::string_view path, MainExecutable main);
[[nodiscard]] IoResult<InstalledRuntime> verify_installed_runtime_for_setup(std::string_view path);
[[nodiscard]] IoResult<InstalledRuntime> verify_installed_runtime_of_peer(std::string_view path,
                                                                         peer::SharedPeer process);

// Nothing has changed since verification: folders, files, manifest pair, binding.
[[nodiscard]] IoResult<void> recheck_installed_runtime(const InstalledRuntime& runtime);

}  // namespace vorn::installed_files
