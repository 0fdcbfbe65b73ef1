#pragma once

// The bridge's reading of vornd.pid, in which a running daemon names its process and
// loopback port. The daemon writes it; nothing here does.

#include <cstdint>
#include <optional>
#include <string>

#include "json/record.hpp"
#include "records/instance.hpp"

namespace vorn::records {

struct LegacyPid {
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  std::string host;
  std::string version;
  std::string started_at;
  std::optional<ProcessStart> process_start;  // absent allowed, null refused

  // Read only; the array form may leave out the sixth element.
  VORN_JSON_RECORD(LegacyPid);

  friend bool operator==(const LegacyPid&, const LegacyPid&) = default;
};

}  // namespace vorn::records
