#pragma once

// The record of the running daemon, stored as runtime-instance.json, with the two
// small records that travel in it and elsewhere: the loopback endpoint and the start
// identity of a process. Generation and start identity are texts compared byte for
// byte, never numbers.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"
#include "json/error.hpp"
#include "json/record.hpp"
#include "records/tags.hpp"

namespace vorn::records {

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;

  VORN_JSON_RECORD(Endpoint);

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// The start identity of a process: a process id names the same process only while
// its live start identity equals the recorded one (same variant, equal texts).
struct ProcessStart {
  struct Linux {
    std::string boot_id;
    std::string start_ticks;
    VORN_JSON_RECORD(Linux);
    friend bool operator==(const Linux&, const Linux&) = default;
  };
  struct Windows {
    std::string creation_filetime;
    VORN_JSON_RECORD(Windows);
    friend bool operator==(const Windows&, const Windows&) = default;
  };
  std::variant<Linux, Windows> value;

  // Tag member "os" ("linux" or "windows") anywhere when read, first when written.
  VORN_JSON_RECORD(ProcessStart);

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

  // Written as one compact object in declared order, process_start tag first.
  VORN_JSON_RECORD(RuntimeInstance);

  // Every field: texts byte for byte, pid, port, and process_start by variant and texts.
  friend bool operator==(const RuntimeInstance&, const RuntimeInstance&) = default;
};

// The result of runtimePrepare: the identity the daemon later publishes.
struct PreparedRuntime {
  std::string install_id;
  std::string canonical_home;
  std::string generation;

  // Members installId, canonicalHome, generation, in that order.
  VORN_JSON_RECORD(PreparedRuntime);

  friend bool operator==(const PreparedRuntime&, const PreparedRuntime&) = default;
};

// The lenient generation probe used before runtime-instance.json is removed: one
// JSON object whose schema (exactly "vorn-runtime-instance/v1") and generation
// are strings, each at most once; every other member is skipped whatever it holds.
// Answers whether the generation equals `expected` byte for byte.
[[nodiscard]] Result<bool, json::RecordParseError> read_runtime_instance_fields(std::string_view text,
                                                                               std::string_view expected);

}  // namespace vorn::records
