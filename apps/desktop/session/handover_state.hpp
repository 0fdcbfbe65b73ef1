#pragma once

// The session manager's record of the session's hand-over to the daemon, reported
// as the "daemon" object of the session status (its absence means signed out), and
// what blocks the hand-over.

#include <cstdint>
#include <optional>
#include <string>

namespace vorn::desktop::session {

enum class HandoverSession { none, pending, handed_over, rejected };

struct DaemonHandoverState {
  HandoverSession session = HandoverSession::none;
  // Whether the daemon's device id is the desktop's; none while unknown.
  std::optional<bool> device_id_match;
  std::optional<std::string> daemon_device_id;
  bool grant_ready = false;
  // The daemon holds the sync vault key of this hand-over.
  bool sync_ready = false;
  // The credential epoch of the daemon connection on which the state was observed.
  std::optional<std::uint64_t> generation;

  friend bool operator==(const DaemonHandoverState&, const DaemonHandoverState&) = default;
};

// Why handing the session to the daemon cannot succeed until something changes; the
// session status reports it. The values are the ones the status maps.
enum class HandoverBlocker : std::uint8_t {
  KeyConflict = 0,           // the account service refused this device's key-exchange key
  DaemonUpdateRequired = 1,  // the daemon is too old to take this app's device keys
  None = 2,
};

}  // namespace vorn::desktop::session
