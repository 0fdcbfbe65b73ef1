#pragma once

// The tables behind the text handles the bridge gives the runtime host: one entry
// per CLI client that prepared against the runtime, per socket the daemon
// registered and per permit issued for a request on such a socket. Handles are found by
// exact byte equality, never normalised. The tables only store, find and remove;
// the entry points decide when, and check what they find. Every operation here
// runs with the table's lock held by the caller.

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/named_lock.hpp"
#include "installed_files/installed_runtime.hpp"
#include "native_peer/gui_peer.hpp"
#include "peer/loopback.hpp"
#include "records/admission.hpp"
#include "runtime_error/runtime_error.hpp"

namespace vorn::native_peer {

using runtime::IoError;
using runtime::IoResult;

inline constexpr std::size_t kCliLeaseLimit = 16;
inline constexpr std::size_t kSocketLimit = 1024;
inline constexpr std::size_t kPermitLimit = 64;

// A registered loopback connection. Entries are shared: an entry point may keep
// its reference after the table let the entry go, and learns that the socket was
// closed from the open flag alone.
struct RegisteredSocket {
  explicit RegisteredSocket(records::SocketEndpoints ends) : endpoints(std::move(ends)) {}
  records::SocketEndpoints endpoints;
  std::atomic<bool> open{true};
};

// A permit a GUI peer session was issued for one request on a registered socket,
// shared the same way: `live` until the request closes; unusable once the socket
// closes or the session ends. `held` is the permit's own lock, held while the
// daemon's handling of the request runs.
struct IssuedPermit {
  IssuedPermit(std::string socket_handle, std::shared_ptr<RegisteredSocket> registered_socket,
               std::shared_ptr<GuiPeerSession> issuing_session)
      : socket(std::move(socket_handle)),
        registered(std::move(registered_socket)),
        session(std::move(issuing_session)) {}
  std::string socket;
  std::shared_ptr<RegisteredSocket> registered;
  std::shared_ptr<GuiPeerSession> session;
  records::PermitRequest request;
  std::unique_ptr<peer::ConnectionCheck> connection;
  NamedLock<std::monostate> held{"request permit"};
  std::atomic<bool> admitted{false};
  std::atomic<bool> body_authorized{false};
  std::atomic<bool> live{true};
};

using CliLeaseTable = std::map<std::string, installed_files::InstalledRuntime, std::less<>>;
using SocketTable = std::map<std::string, std::shared_ptr<RegisteredSocket>, std::less<>>;
using PermitTable = std::map<std::string, std::shared_ptr<IssuedPermit>, std::less<>>;

// The process-wide CLI table ("CLI lease table"), made on first use. A poisoned
// lock is "runtime unavailable".
using CliLeaseLock = NamedLock<CliLeaseTable>;
[[nodiscard]] IoResult<CliLeaseLock::Guard> lock_cli_table();

// Stores the entry while fewer than 16 are held, replacing (and releasing) one
// under the same handle; a full table is "runtime unavailable".
[[nodiscard]] IoResult<void> cli_table_insert(CliLeaseTable& table, std::string handle,
                                              installed_files::InstalledRuntime runtime);
[[nodiscard]] const installed_files::InstalledRuntime* cli_table_find(const CliLeaseTable& table,
                                                                      std::string_view handle);
// Removes the entry and gives it back; nothing for a handle not held.
[[nodiscard]] std::optional<installed_files::InstalledRuntime> cli_table_take(CliLeaseTable& table,
                                                                               std::string_view handle);

// Stores the entry while fewer than 1024 sockets are held, else "runtime
// unavailable".
[[nodiscard]] IoResult<void> socket_table_insert(SocketTable& table, std::string handle,
                                                 std::shared_ptr<RegisteredSocket> socket);
// Stores the permit while fewer than 64 are held and its socket is still open,
// else "runtime unavailable".
[[nodiscard]] IoResult<void> permit_table_insert(PermitTable& table, std::string permit,
                                                 std::shared_ptr<IssuedPermit> issued);

// Removes the entry and gives back the table's reference; null for a handle not
// held.
template <class Record>
[[nodiscard]] std::shared_ptr<Record> handle_table_remove(std::map<std::string, std::shared_ptr<Record>, std::less<>>& table,
                                                          std::string_view handle) {
  const auto found = table.find(handle);
  if (found == table.end()) return nullptr;
  auto record = std::move(found->second);
  table.erase(found);
  return record;
}

// Removes every permit issued for the socket `socket_handle`.
void request_table_retain(PermitTable& table, std::string_view socket_handle);

}  // namespace vorn::native_peer
