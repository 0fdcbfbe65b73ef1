#pragma once

// The record of the running daemon, stored as runtime-instance.json, with the two
// small records that travel in it and elsewhere: the loopback endpoint and the start
// identity of a process. Generation and start identity are texts compared byte for
// byte, never numbers.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "records/tags.hpp"

namespace vorn::records {

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// The start identity of a process: a process id names the same process only while
// its live start identity equals the recorded one (same variant, equal texts).
struct ProcessStart {
  struct Linux {
    std::string boot_id;
    std::string start_ticks;
    friend bool operator==(const Linux&, const Linux&) = default;
  };
  struct Windows {
    std::string creation_filetime;
    friend bool operator==(const Windows&, const Windows&) = default;
  };
  std::variant<Linux, Windows> value;

  friend bool operator==(const ProcessStart&, const ProcessStart&) = default;
};

struct RuntimeInstance {
  std::string schema;
  std::string install_id;
  std::string generation;
  std::uint32_t pid = 0;
  std::string started_at;
  ProcessStart process_start;
  Endpoint endpoint;
  std::string daemon_sha256;

  // Every field: texts byte for byte, pid, port, and process_start by variant and texts.
  friend bool operator==(const RuntimeInstance&, const RuntimeInstance&) = default;
};

// The result of runtimePrepare: the identity the daemon later publishes.
struct PreparedRuntime {
  std::string install_id;
  std::string canonical_home;
  std::string generation;

  friend bool operator==(const PreparedRuntime&, const PreparedRuntime&) = default;
};

}  // namespace vorn::records
