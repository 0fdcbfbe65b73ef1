#pragma once

// The tables behind the text handles the bridge gives the runtime host: one entry
// per CLI client that prepared against the runtime, per socket the daemon
// registered and per request it admitted on such a socket. Handles are found by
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

#include "common/named_lock.hpp"
#include "installed_files/installed_runtime.hpp"
#include "records/admission.hpp"
#include "runtime_error/runtime_error.hpp"

namespace vorn::native_peer {

using runtime::IoError;
using runtime::IoResult;

inline constexpr std::size_t kCliLeaseLimit = 16;
inline constexpr std::size_t kSocketLimit = 1024;
inline constexpr std::size_t kRequestLimit = 64;

// A registered loopback connection. Records are shared: an entry point may keep
// its reference after the table let the record go, and learns that the socket was
// closed from the open flag alone.
struct SocketRecord {
  explicit SocketRecord(records::SocketEndpoints ends) : endpoints(std::move(ends)) {}
  records::SocketEndpoints endpoints;
  std::atomic<bool> open{true};
};

// An admitted request, shared the same way, and the socket it arrived on.
struct RequestRecord {
  explicit RequestRecord(std::string socket_handle) : socket(std::move(socket_handle)) {}
  std::string socket;
  std::atomic<bool> open{true};
};

using CliLeaseTable = std::map<std::string, installed_files::InstalledRuntime, std::less<>>;
using SocketTable = std::map<std::string, std::shared_ptr<SocketRecord>, std::less<>>;
using RequestTable = std::map<std::string, std::shared_ptr<RequestRecord>, std::less<>>;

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

// Stores the record while fewer than 1024 sockets are held, else "runtime
// unavailable".
[[nodiscard]] IoResult<void> socket_table_insert(SocketTable& table, std::string handle,
                                                 std::shared_ptr<SocketRecord> socket);
// Stores the request while fewer than 64 are held and its socket is still open,
// else "runtime unavailable".
[[nodiscard]] IoResult<void> request_table_insert(RequestTable& table, std::string handle,
                                                  std::shared_ptr<RequestRecord> request, const SocketRecord& socket);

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

// Removes every request admitted on the socket `socket_handle`.
void request_table_retain(RequestTable& table, std::string_view socket_handle);

}  // namespace vorn::native_peer
