#pragma once

// The reading side of the runtime home's private record files. A record is read
// only from a regular file that is still private, never beyond its kind's limit,
// and (for the token and pid records) only when its protection did not change
// while it was read. Record bytes are secrets: they live in SecretBytes, wiped when
// released.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/secret.hpp"
#include "protection/held_folder.hpp"
#include "protection/paths.hpp"
#include "runtime_error/runtime_error.hpp"

namespace vorn::protection {

enum class RecordKind : std::uint8_t {
  Runtime,          // "runtime.json" in "local"
  RuntimeInstance,  // "runtime-instance.json" in "local"
  AuthPending,      // "auth-pending.json" in "cloud"
  Session,          // "session.json" in "cloud"
  DeviceKeys,       // "keys.json" in "device"
  Token,            // "vornd.token" in the home
  Pid,              // "vornd.pid" in the home
};

struct RecordKindInfo {
  std::string_view file_name;
  std::optional<std::string_view> folder;  // the leaf below the home; none: the home itself
  std::size_t limit;                       // bytes
};

[[nodiscard]] const RecordKindInfo& record_kind_info(RecordKind kind);

// `bytes` when they are 1 to the kind's limit long; otherwise they are wiped and
// the result is InvalidInput "protected record bounds".
[[nodiscard]] IoResult<SecretBytes> record_size_limit(RecordKind kind, SecretBytes bytes);

// `bytes` when they are 1 to 16384 long; otherwise they are wiped and the result is
// InvalidInput "runtime record must contain at most 16 KiB".
[[nodiscard]] IoResult<SecretBytes> check_record_length(SecretBytes bytes);

// Whether the runtime-instance record `bytes` names `generation`, byte for byte;
// every failure (JSON, a missing or repeated member, another schema) is InvalidData.
[[nodiscard]] IoResult<bool> read_runtime_instance_fields(std::string_view bytes, std::string_view generation);

// The bytes of the record open as `file` (a path handle): the file must be private;
// at most limit + 1 bytes are read, in pieces of at most 4096.
[[nodiscard]] IoResult<SecretBytes> read_protected_record(const ObjectHandle& file, RecordKind kind);

// The record of `kind` in `folder`; nothing when the file does not exist.
[[nodiscard]] IoResult<std::optional<SecretBytes>> read_record_file(const HeldFolder& folder, RecordKind kind);

// The home's "vornd.token": owner-only before and after the read, its protection
// unchanged, 1 to 16384 bytes.
[[nodiscard]] IoResult<SecretBytes> read_token_record(std::string_view home);

// The held home's "vornd.pid": private before and after the read, its protection
// unchanged.
[[nodiscard]] IoResult<SecretBytes> read_pid_record(const HeldFolder& home);

// The home of `held` opened afresh is still the held folder, and still private.
[[nodiscard]] IoResult<void> recheck_held_home(const HeldFolder& held);

#ifdef VORN_TEST_HOOKS
// Called with the open descriptor after a token or pid record was read, before its
// protection is inspected again.
using RecordReadObserver = void (*)(int fd);
void set_record_read_observer(RecordReadObserver observer);
#endif

}  // namespace vorn::protection
