/*
 * Decides whether one expected process owns given TCP sockets, refusing ambiguous answers. The
 * checks gather rows from platform lookups, owner_rows converts them with pid 0, mark_owned writes
 * the expected id into rows whose inode that process holds, and the row searches then judge the
 * result. Marking has to precede any pid comparison, since an unmarked row reads as not owned. An
 * empty SocketOwner is a success meaning the table shows too little yet, distinct from an error.
 * Descriptor hints shared by all checks shorten repeated lookups.
 */
#include "peer/tcp_owner.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/socket_inodes.hpp"

namespace vorn::peer {
namespace {

std::unexpected<PeerCheck> fail_with(PeerCheck e) { return std::unexpected(e); }

// The system's state numbers (1 established ... 12 new-syn-recv) in the MIB numbering.
constexpr std::array<std::uint32_t, 13> kMibState = {0, 5, 3, 4, 6, 7, 11, 1, 8, 10, 2, 9, 4};

bool empty_remote(const SocketAddress& a) { return a.port == 0 && unspecified(a); }

std::size_t count_rows(const std::vector<TcpOwnerRow>& rows, std::uint32_t state, const SocketAddress& local) {
  return static_cast<std::size_t>(
      std::ranges::count_if(rows, [&](const TcpOwnerRow& r) { return r.state == state && r.local == local; }));
}

PeerCheck table_failure(const platform::OsError& error) {
  return error.code == EBADMSG ? PeerCheck::Malformed : PeerCheck::Unavailable;
}

// The table's listeners on the port of `at`, whatever their address.
PeerResult<std::vector<TcpOwnerRow>> listener_rows(const SocketAddress& at, Deadline deadline) {
  VORN_TRY_VOID(check_deadline(deadline));
  const auto sockets = platform::find_tcp_listeners(at.family, at.port, kTcpTableRows);
  if (!sockets) return fail_with(table_failure(sockets.error()));
  return owner_rows(*sockets);
}

// Adds the table's row of the connection from `local` to `remote`, if it lists one.
PeerResult<> add_connection_row(std::vector<TcpOwnerRow>& rows, const SocketAddress& local,
                                const SocketAddress& remote, Deadline deadline) {
  VORN_TRY_VOID(check_deadline(deadline));
  const auto socket = platform::find_tcp_connection(local, remote);
  if (!socket) return fail_with(table_failure(socket.error()));
  // An unlisted connection is not an error: the rows stay as they were.
  if (!*socket) return {};
  // Even a single socket goes through owner_rows, so it gets the same state check, and one with
  // inode 0 adds no row.
  const auto row = VORN_TRY(owner_rows(std::span(&**socket, 1)));
  rows.insert(rows.end(), row.begin(), row.end());
  return {};
}

// Where a socket was last found among its owner's descriptors: only where to look
// first, never an answer. Bounded; forgotten whole when full.
class DescriptorHints {
 public:
  std::optional<int> find(std::uint32_t owner, std::uint64_t inode) {
    const std::scoped_lock lock(mutex_);
    const auto found = hints_.find({owner, inode});
    if (found == hints_.end()) return std::nullopt;
    return found->second;
  }
  void remember(std::uint32_t owner, const std::vector<platform::SocketDescriptor>& sockets,
                const std::vector<TcpOwnerRow>& rows) {
    const std::scoped_lock lock(mutex_);
    for (const auto& row : rows) {
      const auto held = std::ranges::find(sockets, row.inode, &platform::SocketDescriptor::inode);
      // A row whose inode the owner does not hold leaves no hint.
      if (held == sockets.end()) continue;
      // Clearing before the insert keeps the map at 256 entries or fewer; a lost hint only costs a
      // full descriptor read later.
      if (hints_.size() >= kLimit) hints_.clear();
      hints_[{owner, row.inode}] = held->fd;
    }
  }

 private:
  static constexpr std::size_t kLimit = 256;
  std::mutex mutex_;
  std::map<std::pair<std::uint32_t, std::uint64_t>, int> hints_;
};

DescriptorHints& descriptor_hints() {
  static DescriptorHints hints;
  return hints;
}

// Marks the rows of `owner`'s sockets with its id. The descriptor each was last
// found at is asked first; only a row not found there has the whole descriptor
// table read.
PeerResult<> mark_owned(std::vector<TcpOwnerRow>& rows, std::uint32_t owner, Deadline deadline) {
  const auto pid = static_cast<pid_t>(owner);
  bool all_found = true;
  for (auto& row : rows) {
    const auto hint = descriptor_hints().find(owner, row.inode);
    // The hint is confirmed against the live descriptor, because the owner may have closed it or
    // reused its number since.
    if (hint && platform::descriptor_holds_socket(pid, *hint, row.inode)) {
      row.pid = owner;
    } else {
      all_found = false;
    }
  }
  // Reached with every row confirmed by its hint, or with no rows at all.
  if (all_found) return check_deadline(deadline);
  auto held = platform::process_socket_descriptors(pid);
  if (!held) return fail_with(PeerCheck::Unavailable);
  std::vector<std::uint64_t> inodes;
  inodes.reserve(held->size());
  for (const auto& socket : *held) inodes.push_back(socket.inode);
  std::ranges::sort(inodes);
  // Rewrites every row, including those marked through hints, so all owners come from the same
  // descriptor read. With held inodes 7 and 9, a row of inode 8 gets pid 0.
  for (auto& row : rows) row.pid = std::ranges::binary_search(inodes, row.inode) ? owner : 0;
  descriptor_hints().remember(owner, *held, rows);
  return check_deadline(deadline);
}

}  // namespace

bool unspecified(const SocketAddress& a) {
  return std::ranges::all_of(a.address, [](std::uint8_t b) { return b == 0; });
}

SocketAddress ipv4_address(std::array<std::uint8_t, 4> bytes, std::uint16_t port) {
  // Only the first four address bytes and the port are written; the other fields keep the defaults
  // of SocketAddress.
  SocketAddress a;
  std::ranges::copy(bytes, a.address.begin());
  a.port = port;
  return a;
}

PeerResult<std::vector<TcpOwnerRow>> owner_rows(std::span<const platform::TcpSocketRow> sockets) {
  if (sockets.size() > kTcpTableRows) return fail_with(PeerCheck::Malformed);
  std::vector<TcpOwnerRow> rows;
  rows.reserve(sockets.size());
  for (const auto& socket : sockets) {
    // Guards the table index below: 13 entries allow states 1 to 12. It runs before the inode
    // test, so a bad state is refused even on a socket that would be skipped.
    if (socket.state == 0 || socket.state >= kMibState.size()) return fail_with(PeerCheck::Malformed);
    if (socket.inode == 0) continue;
    rows.push_back(TcpOwnerRow{socket.local, socket.remote, kMibState[socket.state], 0, socket.inode});
  }
  return rows;
}

PeerResult<SocketOwner> find_connection_owner(const std::vector<TcpOwnerRow>& rows, std::uint32_t expected,
                                              const SocketAddress& local, const SocketAddress& remote) {
  const auto matches = [&](const TcpOwnerRow& r) { return r.local == local && r.remote == remote; };
  const auto first = std::ranges::find_if(rows, matches);
  PeerResult<SocketOwner> owner(std::in_place);  // not visible yet
  if (first == rows.end()) return owner;
  // Two rows for the same address pair leave the owner undecided, so they are refused even if the
  // expected process holds both.
  if (std::find_if(std::next(first), rows.end(), matches) != rows.end()) return fail_with(PeerCheck::Mismatch);
  // A pid of 0 here means mark_owned did not find the socket in the expected process.
  if (first->state != kTcpEstablished || first->pid != expected) return fail_with(PeerCheck::Mismatch);
  owner->emplace(OwnerSnapshot{first->pid, first->inode});
  return owner;
}

PeerResult<SocketOwner> verify_socket_owner(const PeerProcess& peer, const SocketAddress& listener,
                                            const SocketAddress& other, Deadline deadline) {
  // Comes before any table read: owners are compared by process id, and an id can be reused once
  // its process is gone.
  if (!peer.running()) return fail_with(PeerCheck::Changed);
  auto rows = VORN_TRY(listener_rows(listener, deadline));
  // Joins the listeners in one vector so that a single mark_owned pass covers both kinds of row.
  VORN_TRY_VOID(add_connection_row(rows, listener, other, deadline));
  if (rows.empty()) return SocketOwner{};
  VORN_TRY_VOID(mark_owned(rows, peer.pid(), deadline));
  // A wildcard listener on the port could take connections meant for the peer.
  if (std::ranges::any_of(rows, [&](const TcpOwnerRow& r) {
        return r.state == kTcpListen && r.local.port == listener.port && unspecified(r.local);
      })) {
    return fail_with(PeerCheck::Mismatch);
  }
  const auto listening = count_rows(rows, kTcpListen, listener);
  if (listening == 0) return SocketOwner{};
  if (listening > 1) return fail_with(PeerCheck::Mismatch);
  // Exactly one row matches at this point, so the search cannot return end().
  const auto row =
      std::ranges::find_if(rows, [&](const TcpOwnerRow& r) { return r.state == kTcpListen && r.local == listener; });
  if (row->pid != peer.pid() || !empty_remote(row->remote)) return fail_with(PeerCheck::Mismatch);
  return find_connection_owner(rows, peer.pid(), listener, other);
}

// Judges the connection row alone and never looks at listeners, so it also suits a peer end that
// is not a listening address.
PeerResult<SocketOwner> check_socket(const PeerProcess& peer, const SocketAddress& peer_address,
                                     const SocketAddress& other, Deadline deadline) {
  if (!peer.running()) return fail_with(PeerCheck::Changed);
  std::vector<TcpOwnerRow> rows;
  VORN_TRY_VOID(add_connection_row(rows, peer_address, other, deadline));
  if (rows.empty()) return SocketOwner{};  // not visible yet: no descriptors to read
  VORN_TRY_VOID(mark_owned(rows, peer.pid(), deadline));
  return find_connection_owner(rows, peer.pid(), peer_address, other);
}

PeerResult<> socket_owner_matches(const PeerProcess& peer, const SocketAddress& listener, Deadline deadline) {
  auto rows = VORN_TRY(listener_rows(listener, deadline));
  VORN_TRY_VOID(mark_owned(rows, peer.pid(), deadline));
  // Points into `rows`, which must not grow or shrink from here on.
  std::vector<const TcpOwnerRow*> candidates;
  for (const auto& r : rows) {
    if (r.state != kTcpListen || r.local.port != listener.port) continue;
    // Wildcard listeners are collected with the exact one, so the two together make two candidates
    // and are refused, while a lone wildcard fails the address comparison below. Having no
    // listener is a Mismatch here, not an empty success as in verify_socket_owner.
    if (unspecified(r.local) || r.local == listener) candidates.push_back(&r);
  }
  if (candidates.size() != 1) return fail_with(PeerCheck::Mismatch);
  const auto& only = *candidates.front();
  if (only.local != listener || only.pid != peer.pid() || !empty_remote(only.remote)) {
    return fail_with(PeerCheck::Mismatch);
  }
  return {};
}

}  // namespace vorn::peer
