#pragma once

// The daemon's vornd.pid in the data home: where a daemon of this data home
// listens. The daemon writes it; the desktop only reads and deletes it. A file
// that cannot be read or used counts as absent, and reading never logs.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/files.hpp"

namespace vorn::desktop::daemon::paths {

inline constexpr std::string_view kLogTarget = "vorn_desktop_lib::daemon::paths";
inline constexpr std::string_view kPidFileName = "vornd.pid";
inline constexpr std::string_view kDefaultHost = "127.0.0.1";

struct PidFile {
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  std::string host;                    // white space trimmed; a loopback host
  std::optional<std::string> version;  // null counts as absent

  friend bool operator==(const PidFile&, const PidFile&) = default;
};

// Whether a host text names this machine: "localhost" in any letter case, an IPv4
// address in 127.0.0.0/8, ::1 or an IPv4-mapped address of 127.0.0.0/8; one pair
// of brackets around the text is ignored. Addresses are parsed strictly (dotted
// quads only). Not the records' rule, which accepts two exact texts.
[[nodiscard]] bool is_loopback_host(std::string_view host);

// A port from a text: an optional single "+", then decimal digits, at most 65535.
[[nodiscard]] std::optional<std::uint16_t> parse_port(std::string_view text);

// The record in `bytes`: one JSON object with "pid" and "port" (other members
// ignored); nothing when it is malformed, the port is 0 or the host is not local.
[[nodiscard]] std::optional<PidFile> parse_pid_file(std::string_view bytes);

// The data home's vornd.pid, read through the held data home: private before and
// after the read and at most 16 KiB. Any failure gives nothing.
[[nodiscard]] std::optional<PidFile> read_pid_file(const std::filesystem::path& home);

// Deletes the data home's vornd.pid; a failure other than absence is logged at Warn.
void remove_pid_file(const std::filesystem::path& home);

// What the system says of a recorded process: opened, and whether it still runs;
// or the error of the open.
using ProcessQuery = Result<bool, platform::OsError>;

// Asks the system about `pid` (a pidfd and a zero-time poll).
[[nodiscard]] ProcessQuery query_process(std::uint32_t pid);

// Whether the answer leaves the process possibly running: it runs, or it could not
// be opened for want of access (a live process of another user).
[[nodiscard]] bool may_still_run(const ProcessQuery& query);

// After the supervised child `child_pid` ended: deletes vornd.pid unless it names
// another process that may still run.
void clean_pid_file_after_exit(const std::filesystem::path& home, std::uint32_t child_pid);

// The record of a daemon that still runs; a record naming a process that does not
// is removed with an Info line.
[[nodiscard]] std::optional<PidFile> read_live_pid_file(const std::filesystem::path& home);

}  // namespace vorn::desktop::daemon::paths
