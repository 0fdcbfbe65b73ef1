#pragma once

// The home operations of an admitted daemon. Each takes the process lease's lock
// and re-checks the lease first (the guard), and holds the lock until it returns,
// so no operation sees a lease another one has half changed. A text received for
// a record is wiped on every path.

#include <string>
#include <string_view>

#include "common/secret.hpp"
#include "peer/peer_process.hpp"
#include "records/device.hpp"
#include "records/instance.hpp"
#include "runtime/lease.hpp"

namespace vorn::runtime {

// The lease guard: the locked slot holding a lease that passed its re-check
// ("lease.state" when poisoned, "lease.absent" when empty; a failed re-check
// revokes the lease).
[[nodiscard]] IoResult<ProcessLease::Guard> lock_current_lease();
// The same, for a lease whose instance is published ("runtime unavailable" before).
[[nodiscard]] IoResult<ProcessLease::Guard> lock_published_lease();

// Publishes this process's proven listener at `endpoint` as runtime-instance.json.
[[nodiscard]] IoResult<void> publish_ready(const records::Endpoint& endpoint);
[[nodiscard]] IoResult<void> assert_current();
// auth-pending.json of "cloud"; nothing without a file.
[[nodiscard]] IoResult<std::optional<SecretText>> read_journal();

enum class PrivateRecord : std::uint8_t { Journal, Session, DeviceKeys };
[[nodiscard]] IoResult<void> write_private_record(PrivateRecord record, SecretBytes text);
[[nodiscard]] IoResult<void> write_token(SecretBytes text);
[[nodiscard]] IoResult<void> verify_private(std::string_view path);
// The handshake answer for the client's nonce, compact JSON in name order.
[[nodiscard]] IoResult<std::string> runtime_handshake(std::string_view nonce);
// Removes this generation's instance record and releases the lease; without a
// lease nothing happens. runtimeClose takes the native peer down first.
[[nodiscard]] IoResult<void> close_lease();

[[nodiscard]] IoResult<void> publish_service_running();
[[nodiscard]] IoResult<void> check_device_version(const records::Device& device);

}  // namespace vorn::runtime
