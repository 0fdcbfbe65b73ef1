#include "platform/tcp_diag.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/scoped_fd.hpp"

namespace vorn::platform {
namespace {

// Room for any batch of answers the kernel builds for a receive of this size.
constexpr std::size_t kReceiveBytes = 64 * 1024;

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

std::atomic<std::uint32_t> next_sequence{1};

std::size_t address_bytes(TcpFamily family) { return family == TcpFamily::ipv4 ? 4 : 16; }

void put_end(const SocketAddress& a, __be32 (&address)[4], __be16& port) {
  std::memcpy(address, a.address.data(), address_bytes(a.family));
  port = htons(a.port);
}

SocketAddress end_of(TcpFamily family, const __be32 (&address)[4], __be16 port) {
  SocketAddress a;
  a.family = family;
  std::memcpy(a.address.data(), address, address_bytes(family));
  a.port = ntohs(port);
  return a;
}

bool same_end(const SocketAddress& row, const SocketAddress& wanted) {
  return row.family == wanted.family && row.address == wanted.address && row.port == wanted.port;
}

Result<TcpSocketRow, OsError> row_of(const inet_diag_msg& m) {
  TcpFamily family = TcpFamily::ipv4;
  if (m.idiag_family == AF_INET6) {
    family = TcpFamily::ipv6;
  } else if (m.idiag_family != AF_INET) {
    return fail(OsError{EBADMSG});
  }
  return TcpSocketRow{end_of(family, m.id.idiag_src, m.id.idiag_sport),
                      end_of(family, m.id.idiag_dst, m.id.idiag_dport), m.idiag_state, m.idiag_inode};
}

// A request for the TCP sockets of `family` in `states` (a bit per state number),
// with no cookie to match and no extensions asked for.
DiagRequest diag_request(TcpFamily family, std::uint32_t states, std::uint16_t flags) {
  DiagRequest r{};
  r.header.nlmsg_len = sizeof r;
  r.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  r.header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
  r.header.nlmsg_seq = next_sequence.fetch_add(1);
  r.body.sdiag_family = family == TcpFamily::ipv4 ? AF_INET : AF_INET6;
  r.body.sdiag_protocol = IPPROTO_TCP;
  r.body.idiag_states = states;
  r.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  r.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return r;
}

// Sends `request` on a socket of its own and hands each row of the answer to
// `take` until it returns false or the answer ends. A failed request is its error.
template <typename Take>
Result<void, OsError> exchange(const DiagRequest& request, Take&& take) {
  ScopedFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) return fail(last_os_error());
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent = 0;
  do {
    sent = ::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return fail(last_os_error());
  if (static_cast<std::size_t>(sent) != sizeof request) return fail(OsError{EMSGSIZE});

  const bool dump = (request.header.nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
  std::vector<std::byte> buffer(kReceiveBytes);
  for (;;) {
    sockaddr_nl from{};
    iovec io{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    ssize_t got = 0;
    do {
      got = ::recvmsg(fd.get(), &message, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return fail(last_os_error());
    if ((message.msg_flags & MSG_TRUNC) != 0) return fail(OsError{EMSGSIZE});
    if (from.nl_pid != 0) continue;  // only the kernel answers

    int left = static_cast<int>(got);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != request.header.nlmsg_seq) continue;
      if (h->nlmsg_type == NLMSG_DONE) {
        // A dump's end carries its outcome: 0, or a negative error code.
        int outcome = 0;
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof outcome)) std::memcpy(&outcome, NLMSG_DATA(h), sizeof outcome);
        if (outcome < 0) return fail(OsError{-outcome});
        return {};
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return fail(OsError{EBADMSG});
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (error->error < 0) return fail(OsError{-error->error});
        if (!dump) return {};  // an acknowledgement with nothing found
        continue;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return fail(OsError{EBADMSG});
      }
      const auto row = row_of(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h)));
      if (!row) return fail(row.error());
      if (!take(*row) || !dump) return {};
    }
    if (left != 0) return fail(OsError{EBADMSG});  // a message cut short
  }
}

}  // namespace

Result<std::optional<TcpSocketRow>, OsError> find_tcp_connection(const SocketAddress& local,
                                                                 const SocketAddress& remote) {
  if (local.family != remote.family) return fail(OsError{EINVAL});
  auto request = diag_request(local.family, ~0U, 0);
  put_end(local, request.body.id.idiag_src, request.body.id.idiag_sport);
  put_end(remote, request.body.id.idiag_dst, request.body.id.idiag_dport);
  std::optional<TcpSocketRow> found;
  const auto answered = exchange(request, [&](const TcpSocketRow& row) {
    found = row;
    return false;
  });
  if (!answered) {
    if (answered.error().code == ENOENT) return std::optional<TcpSocketRow>{};
    return fail(answered.error());
  }
  // With no connection of these ends, the lookup answers with a listener on `local`.
  if (found && !(same_end(found->local, local) && same_end(found->remote, remote))) found.reset();
  return found;
}

Result<std::vector<TcpSocketRow>, OsError> find_tcp_listeners(TcpFamily family, std::uint16_t port,
                                                              std::size_t limit) {
  // A dump of listening sockets with a source port set lists only that port's.
  auto request = diag_request(family, 1U << TCP_LISTEN, NLM_F_DUMP);
  request.body.id.idiag_sport = htons(port);
  std::vector<TcpSocketRow> rows;
  bool foreign = false;
  const auto answered = exchange(request, [&](const TcpSocketRow& row) {
    foreign = row.local.family != family;
    if (!foreign) rows.push_back(row);
    return !foreign && rows.size() <= limit;
  });
  if (!answered) return fail(answered.error());
  if (foreign) return fail(OsError{EBADMSG});
  return rows;
}

}  // namespace vorn::platform
