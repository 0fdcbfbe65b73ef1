#include "peer/tcp_owner.hpp"

#include <algorithm>
#include <charconv>

namespace vorn::peer {
namespace {

std::unexpected<PeerCheck> fail_with(PeerCheck e) { return std::unexpected(e); }

// The system's state numbers (1 established ... 12 new-syn-recv) in the MIB numbering.
constexpr std::array<std::uint32_t, 13> kMibState = {0, 5, 3, 4, 6, 7, 11, 1, 8, 10, 2, 9, 4};

template <typename T>
bool parse_hex(std::string_view text, T& out) {
  if (text.empty() || text.size() > 2 * sizeof(T)) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

// "0100007F:1F90": the address as the kernel prints its 32-bit words (host order,
// here little endian), then the port.
bool parse_endpoint(std::string_view text, platform::TcpFamily family, SocketAddress& out) {
  const std::size_t words = family == platform::TcpFamily::ipv4 ? 1 : 4;
  if (text.size() != words * 8 + 5 || text[words * 8] != ':') return false;
  out.family = family;
  for (std::size_t w = 0; w < words; ++w) {
    std::uint32_t word = 0;
    if (!parse_hex(text.substr(w * 8, 8), word)) return false;
    for (std::size_t b = 0; b < 4; ++b) out.address[w * 4 + b] = static_cast<std::uint8_t>(word >> (8 * b));
  }
  return parse_hex(text.substr(words * 8 + 1), out.port);
}

// The next space-separated field of `line`, consumed.
std::string_view next_field(std::string_view& line) {
  const auto start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line = line.substr(start);
  const auto end = line.find(' ');
  const auto field = line.substr(0, end);
  line = end == std::string_view::npos ? std::string_view{} : line.substr(end);
  return field;
}

bool empty_remote(const SocketAddress& a) { return a.port == 0 && unspecified(a); }

std::size_t count_rows(const std::vector<TcpOwnerRow>& rows, std::uint32_t state, const SocketAddress& local) {
  return static_cast<std::size_t>(
      std::ranges::count_if(rows, [&](const TcpOwnerRow& r) { return r.state == state && r.local == local; }));
}

}  // namespace

bool unspecified(const SocketAddress& a) {
  return std::ranges::all_of(a.address, [](std::uint8_t b) { return b == 0; });
}

SocketAddress ipv4_address(std::array<std::uint8_t, 4> bytes, std::uint16_t port) {
  SocketAddress a;
  std::ranges::copy(bytes, a.address.begin());
  a.port = port;
  return a;
}

PeerResult<std::vector<TcpOwnerRow>> parse_tcp_table(std::string_view text, platform::TcpFamily family) {
  if (text.size() > kTcpTableBytes) return fail_with(PeerCheck::Malformed);
  std::vector<TcpOwnerRow> rows;
  std::size_t count = 0;
  bool header = true;
  for (std::size_t at = 0; at < text.size();) {
    const auto nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? text.size() : nl + 1;
    if (std::exchange(header, false) || line.find_first_not_of(' ') == std::string_view::npos) continue;
    if (++count > kTcpTableRows) return fail_with(PeerCheck::Malformed);
    TcpOwnerRow row;
    std::uint32_t state = 0;
    const auto slot = next_field(line);
    if (!slot.ends_with(':') || !parse_endpoint(next_field(line), family, row.local) ||
        !parse_endpoint(next_field(line), family, row.remote) || !parse_hex(next_field(line), state) ||
        state == 0 || state >= kMibState.size()) {
      return fail_with(PeerCheck::Malformed);
    }
    row.state = kMibState[state];
    // tx:rx queues, timer, retransmits, uid, timeout, then the inode.
    for (int skip = 0; skip < 5; ++skip) {
      if (next_field(line).empty()) return fail_with(PeerCheck::Malformed);
    }
    const auto inode = next_field(line);
    const auto [end, ec] = std::from_chars(inode.data(), inode.data() + inode.size(), row.inode);
    if (inode.empty() || ec != std::errc() || end != inode.data() + inode.size()) {
      return fail_with(PeerCheck::Malformed);
    }
    if (row.inode != 0) rows.push_back(row);
  }
  return rows;
}

PeerResult<std::vector<TcpOwnerRow>> read_tcp_table(platform::TcpFamily family, std::uint32_t owner,
                                                    Deadline deadline) {
  VORN_TRY_VOID(check_deadline(deadline));
  auto text = platform::read_tcp_table_text(family);
  if (!text) return fail_with(PeerCheck::Unavailable);
  auto rows = VORN_TRY(parse_tcp_table(*text, family));
  auto held = platform::process_socket_inodes(static_cast<pid_t>(owner));
  if (!held) return fail_with(PeerCheck::Unavailable);
  std::ranges::sort(*held);
  for (auto& row : rows) {
    if (std::ranges::binary_search(*held, row.inode)) row.pid = owner;
  }
  VORN_TRY_VOID(check_deadline(deadline));
  return rows;
}

PeerResult<SocketOwner> find_connection_owner(const std::vector<TcpOwnerRow>& rows, std::uint32_t expected,
                                              const SocketAddress& local, const SocketAddress& remote) {
  const auto matches = [&](const TcpOwnerRow& r) { return r.local == local && r.remote == remote; };
  const auto first = std::ranges::find_if(rows, matches);
  PeerResult<SocketOwner> owner(std::in_place);  // not visible yet
  if (first == rows.end()) return owner;
  if (std::find_if(std::next(first), rows.end(), matches) != rows.end()) return fail_with(PeerCheck::Mismatch);
  if (first->state != kTcpEstablished || first->pid != expected) return fail_with(PeerCheck::Mismatch);
  owner->emplace(OwnerSnapshot{first->pid, first->inode});
  return owner;
}

PeerResult<SocketOwner> verify_socket_owner(const PeerProcess& peer, const SocketAddress& listener,
                                            const SocketAddress& other, Deadline deadline) {
  if (!peer.running()) return fail_with(PeerCheck::Changed);
  const auto rows = VORN_TRY(read_tcp_table(listener.family, peer.pid(), deadline));
  if (rows.empty()) return SocketOwner{};
  // A wildcard listener on the port could take connections meant for the peer.
  if (std::ranges::any_of(rows, [&](const TcpOwnerRow& r) {
        return r.state == kTcpListen && r.local.port == listener.port && unspecified(r.local);
      })) {
    return fail_with(PeerCheck::Mismatch);
  }
  const auto listening = count_rows(rows, kTcpListen, listener);
  if (listening == 0) return SocketOwner{};
  if (listening > 1) return fail_with(PeerCheck::Mismatch);
  const auto row =
      std::ranges::find_if(rows, [&](const TcpOwnerRow& r) { return r.state == kTcpListen && r.local == listener; });
  if (row->pid != peer.pid() || !empty_remote(row->remote)) return fail_with(PeerCheck::Mismatch);
  return find_connection_owner(rows, peer.pid(), listener, other);
}

PeerResult<SocketOwner> check_socket(const PeerProcess& peer, const SocketAddress& peer_address,
                                     const SocketAddress& other, Deadline deadline) {
  if (!peer.running()) return fail_with(PeerCheck::Changed);
  const auto rows = VORN_TRY(read_tcp_table(peer_address.family, peer.pid(), deadline));
  return find_connection_owner(rows, peer.pid(), peer_address, other);
}

PeerResult<> socket_owner_matches(const PeerProcess& peer, const SocketAddress& listener, Deadline deadline) {
  const auto rows = VORN_TRY(read_tcp_table(listener.family, peer.pid(), deadline));
  std::vector<const TcpOwnerRow*> candidates;
  for (const auto& r : rows) {
    if (r.state != kTcpListen || r.local.port != listener.port) continue;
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
