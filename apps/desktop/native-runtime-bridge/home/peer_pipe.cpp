/*
 * Prepares the owner-only folder, then binds the listening socket in it and hands both socket and
 * path to an object that removes the file on destruction.
 */
#include "home/peer_pipe.hpp"

#include <cerrno>

#include "platform/no_follow.hpp"
#include "platform/process_owner.hpp"
#include "protection/native_socket.hpp"
#include "protection/paths.hpp"

namespace vorn::home {
namespace {

using runtime::from_os;
using runtime::generic_refusal;
using runtime::IoError;
using runtime::IoResult;

constexpr std::uint32_t kFolderMode = 0700;
constexpr std::uint32_t kSocketMode = 0600;

// The folder, made when missing, must be a real folder of ours that only we reach.
IoResult<void> prepare_folder(const std::string& folder) {
  auto parent = VORN_TRY(protection::open_parent_no_follow(folder));
  // An existing folder is no error, but it goes through the same checks as a new one. The mode
  // must match exactly, so a folder already there with 0755 is refused.
  auto made = platform::make_folder_at(parent.parent.fd(), parent.name, kFolderMode);
  if (!made && made.error().code != EEXIST) return std::unexpected(IoError(made.error()));
  const auto status = VORN_TRY(from_os(platform::object_status_at(parent.parent.fd(), parent.name)));
  if (status.type != platform::ObjectType::directory || status.uid != platform::process_owner_facts().effective_uid ||
      status.mode != kFolderMode) {
    return std::unexpected(generic_refusal());
  }
  return {};
}

}  // namespace

PeerPipeListener::~PeerPipeListener() {
  // A listener whose socket was moved to another object must leave the file to its new owner.
  if (listener_.socket.valid()) platform::remove_bound_socket(path_, listener_.file);
}

IoResult<PeerPipeListener> create_peer_pipe(std::string_view id) {
  const auto folder = protection::native_socket_folder();
  auto path = folder + "/" + protection::format_native_pipe_name(id);
  // On Linux a socket address holds 108 path bytes including the final zero, so 107 is the longest
  // accepted. Testing first means a path that is too long creates no folder.
  if (path.size() >= 108) return std::unexpected(IoError(platform::OsError{ENAMETOOLONG}));
  VORN_TRY_VOID(prepare_folder(folder));
  auto listener = VORN_TRY(from_os(platform::listen_unix_socket(path, kSocketMode, kPeerPipeBacklog)));
  return PeerPipeListener(std::move(listener), std::move(path));
}

}  // namespace vorn::home
