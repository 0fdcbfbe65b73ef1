#pragma once

// The runtime release key: the one minisign public key, built into both deliverables,
// that signs runtime manifests, desktop release sums and engine file lists.

#include <string>

namespace vorn::manifest {

// Its 56-character base64 text. In test builds the environment variable
// VORN_TEST_RUNTIME_RELEASE_KEY, when set, takes its place, so that a key made by a
// test reaches every process the test starts; other builds read no variable.
[[nodiscard]] std::string runtime_release_key();

}  // namespace vorn::manifest
