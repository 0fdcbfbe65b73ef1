#pragma once

// The runtime an SDK request was resolved to, owned by the request until it ends:
// the loopback client's connection, which holds the discovered and proved records,
// the daemon token and the open, verified stream. Releasing it closes the stream,
// lets go of the records and handles and wipes the token over its whole
// allocation; the destructor does the same.

#include <optional>
#include <string_view>
#include <utility>

#include "client/discovery.hpp"

namespace vorn::sdk {

class ResolvedRuntime {
 public:
  explicit ResolvedRuntime(client::RuntimeConnection connection) : connection_(std::move(connection)) {}
  ~ResolvedRuntime() { release(); }
  // A moved-from runtime counts as released.
  ResolvedRuntime(ResolvedRuntime&& other) noexcept : connection_(std::exchange(other.connection_, std::nullopt)) {}
  ResolvedRuntime& operator=(ResolvedRuntime&& other) noexcept {
    if (this != &other) {
      release();
      connection_ = std::exchange(other.connection_, std::nullopt);
    }
    return *this;
  }
  ResolvedRuntime(const ResolvedRuntime&) = delete;
  ResolvedRuntime& operator=(const ResolvedRuntime&) = delete;

  // The connection the handshake and the daemon's requests go over. Not after
  // release().
  [[nodiscard]] client::RuntimeConnection& connection() { return *connection_; }
  [[nodiscard]] const client::RuntimeConnection& connection() const { return *connection_; }
  // The home as discovery proved it, and the registered target.
  [[nodiscard]] std::string_view canonical_home() const { return connection_->runtime.home.home; }
  [[nodiscard]] std::string_view target() const { return connection_->runtime.descriptor.target; }

  [[nodiscard]] bool released() const { return !connection_.has_value(); }
  void release() noexcept;

 private:
  std::optional<client::RuntimeConnection> connection_;
};

}  // namespace vorn::sdk
