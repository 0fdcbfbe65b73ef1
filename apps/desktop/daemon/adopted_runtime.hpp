#pragma once

// The connector that adopts a daemon already running for the data home, and the
// handle it gives: the runtime discovered and proved through the bridge's shared
// discovery, connected to and greeted once (the connection only serves that proof
// and is closed), and able to tell at any later moment whether it still describes
// the same daemon. A handle that failed once stays failed; the supervisor adopts
// again to get a new one.

#include <filesystem>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "daemon/adopted.hpp"
#include "records/instance.hpp"

namespace vorn::desktop::daemon {

// Discovers the home's runtime, connects to its endpoint within 3 seconds and
// performs the runtime handshake. A home without a verified running instance
// fails with "runtime unavailable"; other discovery, connection and handshake
// failures keep their own text.
[[nodiscard]] Result<std::shared_ptr<AdoptedRuntime>, std::string> adopt_runtime(const std::filesystem::path& home);

// `adopt_runtime` as the supervisor's discovery. Holds nothing.
class RuntimeConnector final : public RuntimeDiscovery {
 public:
  [[nodiscard]] Result<std::shared_ptr<AdoptedRuntime>, std::string> adopt_runtime(
      const std::filesystem::path& home) override;
};

// "http://" and the endpoint as a socket address, an IPv6 address in brackets.
// Only "127.0.0.1" and "::1" with a port other than 0 are endpoints of a handle
// (discovery admits nothing else); any other endpoint stops the program.
[[nodiscard]] std::string adopted_base_url(const records::Endpoint& endpoint);

}  // namespace vorn::desktop::daemon
