/*
 * Keeps the handle tables within fixed sizes and finds, adds or removes their entries under a lock
 * the caller already holds. The CLI table lives here behind its own lock, while the socket and
 * permit tables are passed in by the caller. Inserts can refuse; a lookup reports an unknown
 * handle as null or empty.
 */
#include "native_peer/handle_tables.hpp"

namespace vorn::native_peer {

IoResult<CliLeaseLock::Guard> lock_cli_table() {
  static CliLeaseLock table("CLI lease table");
  auto guard = table.lock();
  if (!guard) return std::unexpected(runtime::runtime_unavailable_error());
  return std::move(*guard);
}

IoResult<void> cli_table_insert(CliLeaseTable& table, std::string handle, installed_files::InstalledRuntime runtime) {
  // The size is tested before the handle is looked up: with 15 entries any handle is stored, with
  // 16 even a replacement under a held handle is refused.
  if (table.size() >= kCliLeaseLimit) return std::unexpected(runtime::runtime_unavailable_error());
  table.insert_or_assign(std::move(handle), std::move(runtime));
  return {};
}

// The result points into the table, so it may be used only while the lock is held and the entry
// stays.
const installed_files::InstalledRuntime* cli_table_find(const CliLeaseTable& table, std::string_view handle) {
  const auto found = table.find(handle);
  return found == table.end() ? nullptr : &found->second;
}

std::optional<installed_files::InstalledRuntime> cli_table_take(CliLeaseTable& table, std::string_view handle) {
  const auto found = table.find(handle);
  if (found == table.end()) return std::nullopt;
  return std::move(table.extract(found).mapped());
}

IoResult<void> socket_table_insert(SocketTable& table, std::string handle, std::shared_ptr<RegisteredSocket> socket) {
  if (table.size() >= kSocketLimit) return std::unexpected(runtime::runtime_unavailable_error());
  table.insert_or_assign(std::move(handle), std::move(socket));
  return {};
}

IoResult<void> permit_table_insert(PermitTable& table, std::string permit, std::shared_ptr<IssuedPermit> issued) {
  if (table.size() >= kPermitLimit || !issued->registered || !issued->registered->open.load()) {
    return std::unexpected(runtime::runtime_unavailable_error());
  }
  table.insert_or_assign(std::move(permit), std::move(issued));
  return {};
}

void request_table_retain(PermitTable& table, std::string_view socket_handle) {
  // Erases on a match with the handle text kept in each permit. `live` is left as it was; a holder
  // learns of the closing from the socket's open flag.
  std::erase_if(table, [socket_handle](const auto& entry) { return entry.second->socket == socket_handle; });
}

}  // namespace vorn::native_peer
