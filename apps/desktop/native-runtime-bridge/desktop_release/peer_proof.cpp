/*
 * Ties a GUI process to the desktop executable of a verified release. verify_peer_release_files
 * opens the folder, adds the executable, compares its size and hash, and finishes with
 * verify_pipe_peer, which users of the returned proof call again later. The hash is compared with
 * the release only while the proof is built; the later checks rest on the held file, its identity
 * and the process. The failed flag lives in the shared proof, so one holder's failed check counts
 * for all.
 */
#include "desktop_release/peer_proof.hpp"

#include "installed_files/installed_runtime.hpp"
#include "json/text.hpp"

namespace vorn::desktop_release {
namespace {

using runtime::IoError;

IoError unavailable() { return runtime::runtime_unavailable_error(); }

struct FolderAndName {
  std::string_view folder;
  std::string_view name;
};

// "/" alone is a folder: the name after the last "/" must not be empty.
std::optional<FolderAndName> split_gui_path(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == path.size()) return std::nullopt;
  // A slash at position 0 is kept, since dropping it would leave an empty folder: "/gui" gives "/"
  // and "gui", "/opt/app/gui" gives "/opt/app" and "gui".
  const std::string_view folder = slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
  return FolderAndName{folder, path.substr(slash + 1)};
}

// The held file under its name is the one held, its levels unchanged.
IoResult<void> recheck_held_file(const GuiPeerProof& proof) {
  return protection::recheck_file(proof.folder, proof.executable);
}

// The process check sits between two identity readings, and those between two checks of the held
// file, so a change made while the process is examined does not go unnoticed between steps.
IoResult<void> recheck(const GuiPeerProof& proof) {
  VORN_TRY_VOID(recheck_held_file(proof));
  const auto before = VORN_TRY(protection::recorded_file_identity(proof.folder, proof.executable));
  const protection::VerifiedFile* file = VORN_TRY(protection::find_file(proof.folder, proof.executable));
  if (!proof.process || !peer::PeerProcess::verify_unchanged(*proof.process, *file)) return std::unexpected(unavailable());
  if (VORN_TRY(protection::recorded_file_identity(proof.folder, proof.executable)) != before) {
    return std::unexpected(unavailable());
  }
  return recheck_held_file(proof);
}

}  // namespace

IoResult<SharedProof> verify_peer_release_files(std::string_view gui_path,
                                                const VerifiedRelease& release,
                                                peer::SharedPeer process) {
  // The parts are views into gui_path; the proof stores its own copy of the name because it
  // outlives this call.
  const auto parts = split_gui_path(gui_path);
  if (!parts || !json::is_valid_utf8(parts->name)) return std::unexpected(unavailable());
  auto proof = std::make_shared<GuiPeerProof>();
  proof->folder = VORN_TRY(protection::open_beneath(parts->folder, std::nullopt));
  VORN_TRY_VOID(protection::add_executable(proof->folder, parts->name));
  proof->executable = std::string(parts->name);
  proof->expected_sha256 = release.shell_sha256;
  proof->process = std::move(process);

  const protection::VerifiedFile* file = VORN_TRY(protection::find_file(proof->folder, proof->executable));
  const protection::FileRecord record = VORN_TRY(protection::current_file_record(proof->folder, proof->executable));
  // Bounding the size first also bounds the hashing below.
  if (record.size == 0 || record.size > kMaxExecutableSize) return std::unexpected(unavailable());
  if (VORN_TRY(installed_files::sha256_file(file->handle, record.size)) != proof->expected_sha256) {
    return std::unexpected(unavailable());
  }
  VORN_TRY_VOID(verify_pipe_peer(*proof));
  return proof;
}

IoResult<void> verify_pipe_peer(GuiPeerProof& proof) {
  // The call that meets the failure returns its own error; later calls stop here without checking
  // again.
  if (proof.failed.load()) return std::unexpected(unavailable());
  auto checked = recheck(proof);
  if (!checked) proof.failed.store(true);
  return checked;
}

}  // namespace vorn::desktop_release
