#pragma once

// The runtime an SDK request was resolved to, owned by the request until it ends:
// the discovered records, the daemon token and the open, verified loopback
// connection. Releasing it closes the connection and wipes the token over its
// whole allocation; the destructor does the same.

#include <string>

#include "common/secret.hpp"
#include "peer/loopback.hpp"
#include "records/descriptor.hpp"
#include "records/instance.hpp"

namespace vorn::sdk {

struct ResolvedRuntime {
  records::RuntimeDescriptor descriptor;
  records::RuntimeInstance instance;
  SecretText token;
  std::string canonical_home;
  std::string target;
  peer::LoopbackStream connection;

  ResolvedRuntime() = default;
  ~ResolvedRuntime() { release(); }
  ResolvedRuntime(ResolvedRuntime&&) noexcept = default;
  ResolvedRuntime& operator=(ResolvedRuntime&&) noexcept = default;
  ResolvedRuntime(const ResolvedRuntime&) = delete;
  ResolvedRuntime& operator=(const ResolvedRuntime&) = delete;

  void release() noexcept;
};

}  // namespace vorn::sdk
