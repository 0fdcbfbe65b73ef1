#pragma once

// The proof that a GUI peer runs the desktop executable of a verified release: its
// install folder held level by level, the executable held in it and hashed, and the
// peer process bound to that very file. Re-checked before every use; the first
// failed re-check fails the proof for good.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "desktop_release/release.hpp"
#include "peer/peer_process.hpp"
#include "protection/verified_folder.hpp"
#include "runtime_error/runtime_error.hpp"

namespace vorn::desktop_release {

using runtime::IoResult;

// Sizes an executable may have, in bytes.
inline constexpr std::uint64_t kMaxExecutableSize = 4294967296ULL;

struct GuiPeerProof {
  protection::VerifiedFolder folder;  // holds the executable under its name
  std::string executable;             // the file name
  std::string expected_sha256;        // from the verified release
  peer::SharedPeer process;
  std::atomic<bool> failed{false};
};
using SharedProof = std::shared_ptr<GuiPeerProof>;

// Holds the folder and the file of `gui_path` (an absolute path naming a file in a
// folder, its name UTF-8; else "runtime unavailable") and proves the file's content
// is the release's desktop executable (a size of 1 byte to 4 GiB; else "runtime
// unavailable") and that `process` runs it (verify_pipe_peer). Folder and file
// must pass the install rules ("unprotected Windows runtime object").
[[nodiscard]] IoResult<SharedProof> verify_peer_release_files(std::string_view gui_path,
                                                              const VerifiedRelease& release,
                                                              peer::SharedPeer process);

// The folder levels and the file at the executable's name are still the held ones,
// the held file's identity holds still across the check, and the peer still runs
// that file. A failure fails the proof: every later call is "runtime unavailable".
[[nodiscard]] IoResult<void> verify_pipe_peer(GuiPeerProof& proof);

}  // namespace vorn::desktop_release
