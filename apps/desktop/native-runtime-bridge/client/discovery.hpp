#pragma once

// Finding a home's running daemon and reaching it over loopback without trusting
// anything that cannot be proved: the registration and instance records read
// through the protection layer, the process they name pinned and proved to run the
// registered payload's daemon, its listener and connection proved to be its own,
// and the home's API token. All of it is proved again before every use; the first
// failed re-check marks the runtime (and with it the connection) failed for good.
//
// Refusals hide their cause: the client refusal is PermissionDenied "runtime
// unavailable"; a cancelled or timed-out operation is TimedOut "native operation
// unavailable".

#include <optional>
#include <string_view>

#include "client/cancel.hpp"
#include "common/secret.hpp"
#include "installed_files/installed_runtime.hpp"
#include "json/error.hpp"
#include "peer/loopback.hpp"
#include "protection/held_folder.hpp"
#include "records/descriptor.hpp"
#include "records/instance.hpp"
#include "runtime_error/runtime_error.hpp"

namespace vorn::client {

using runtime::IoError;
using runtime::IoResult;
using Deadline = peer::Deadline;

inline constexpr std::string_view kOperationUnavailable = "native operation unavailable";

// PermissionDenied "runtime unavailable".
[[nodiscard]] IoError client_refusal();
// TimedOut "native operation unavailable".
[[nodiscard]] IoError operation_refusal();
[[nodiscard]] bool is_operation_refusal(const IoError& error);

struct DiscoveredRuntime {
  installed_files::InstalledRuntime payload;  // bound to the daemon process
  records::RuntimeDescriptor descriptor;      // local/runtime.json
  records::RuntimeInstance instance;          // local/runtime-instance.json
  protection::HeldFolder home;                // the home's "local" folder; `home.home` is the canonical home
  peer::SharedPeer peer;
  bool failed = false;  // set by the first failed re-check, never cleared
};

// A home's registration and instance records as they read now.
struct RuntimeRecords {
  records::RuntimeDescriptor descriptor;  // runtime.json
  records::RuntimeInstance instance;      // runtime-instance.json
};

// Both records of the home's held "local" folder, each read through the protection
// layer and wiped once parsed; an absent record is the client refusal.
[[nodiscard]] IoResult<RuntimeRecords> read_runtime_records(const protection::HeldFolder& local);

struct RuntimeConnection {
  DiscoveredRuntime runtime;
  SecretText token;           // 64 lower-case hexadecimal digits, wiped on release
  peer::LoopbackStream stream;  // non-blocking, to the daemon's listener
};

// The daemon serving `home`, proved. `peer`: the holder of the daemon the caller
// already talks to; without one the process named by the instance record is opened.
[[nodiscard]] IoResult<DiscoveredRuntime> discover_runtime_instance(std::string_view home,
                                                                    const peer::SharedPeer& peer = nullptr);

// Everything discovery proved still holds: the peer, the payload, both records
// unchanged, and the peer the unique listener at the endpoint.
[[nodiscard]] IoResult<void> recheck_discovered_runtime(DiscoveredRuntime& runtime);

// The home's token, read between two re-checks.
[[nodiscard]] IoResult<SecretText> read_discovered_token(DiscoveredRuntime& runtime);

// A verified loopback connection to the discovered daemon with the home's token,
// made within `deadline` (and at most 3 seconds).
[[nodiscard]] IoResult<RuntimeConnection> open_runtime_connection(DiscoveredRuntime runtime, Deadline deadline);

// The runtime re-checked, then the stream.
[[nodiscard]] IoResult<void> recheck_runtime_connection(RuntimeConnection& connection);

// Nothing while `cancel` is clear and the deadline is ahead; else the operation refusal.
[[nodiscard]] IoResult<void> operation_deadline_passed(Deadline deadline, const CancelFlag& cancel);
// The same test; when it passes, sleeps 2 milliseconds first.
[[nodiscard]] IoResult<void> operation_wait_step(Deadline deadline, const CancelFlag& cancel);

// At most 128 bytes; one final line feed dropped; then exactly 64 bytes of 0-9 and
// a-f. Anything else is the client refusal.
[[nodiscard]] IoResult<SecretText> parse_token_text(std::string_view bytes);

// The client refusal for a record that does not read; the reader's error is dropped.
[[nodiscard]] IoError record_parse_failure(const json::RecordParseError& reader_error);

}  // namespace vorn::client
