#pragma once

// A daemon that was already running and that the supervisor adopted instead of
// spawning one, and the discovery that adopts it. Both are built over the bridge's
// discovery and handshake code; the supervisor only holds them through these
// interfaces.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "peer/peer_process.hpp"

namespace vorn::desktop::daemon {

class AdoptedRuntime {
 public:
  virtual ~AdoptedRuntime() = default;
  [[nodiscard]] virtual std::uint32_t pid() const = 0;
  // "http://" and the endpoint it was verified under.
  [[nodiscard]] virtual std::string base_url() const = 0;
  [[nodiscard]] virtual std::string generation() const = 0;
  [[nodiscard]] virtual std::string version() const = 0;
  // Discovers the daemon again and compares it with the one adopted; once failed,
  // it keeps failing.
  [[nodiscard]] virtual Result<void, std::string> reverify() = 0;
  // The thorough re-check of the process, the home and its records.
  [[nodiscard]] virtual Result<void, std::string> verify() = 0;
  // The daemon process's verified identity while `reverify` succeeds.
  [[nodiscard]] virtual Result<peer::SharedPeer, std::string> identity() = 0;
};

class RuntimeDiscovery {
 public:
  virtual ~RuntimeDiscovery() = default;
  // The daemon running for the data home, verified and greeted.
  [[nodiscard]] virtual Result<std::shared_ptr<AdoptedRuntime>, std::string> adopt_runtime(
      const std::filesystem::path& home) = 0;
};

}  // namespace vorn::desktop::daemon
