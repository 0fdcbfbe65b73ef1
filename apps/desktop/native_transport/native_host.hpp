#pragma once

// The NativeHost: the one object through which the session manager reaches the
// daemon natively and its session companions over the loopback API. The set-up
// step makes it once, with an empty release proof cache, and registers it among
// the application's shared objects, through which it finds the Supervisor, the
// ApiClient and the SessionManager by type.
//
// Locks: the release proof cache is never held with another lock nor across a
// wait.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "framework/shared_objects.hpp"
#include "native_transport/release_proof.hpp"

namespace vorn::desktop::native_transport {

inline constexpr std::string_view kTarget = "vorn_desktop_lib::native_transport";

struct DaemonSessionIdentity {
  std::optional<std::string> device_id;
  std::optional<std::string> sign_pub;
  bool holds_session = false;  // the state is anything but "signed_out"
};

struct DaemonSessionMarkers {
  std::optional<std::uint64_t> logout_seq;
  std::optional<std::string> sign_pub;
  bool registered_kx_marker = false;
};

class NativeHost {
 public:
  struct Parts {
    fw::SharedObjects* objects = nullptr;   // lives as long as the application
    boost::asio::any_io_executor blocking;  // the blocking pool
    std::string version;                    // the application's version text
  };

  explicit NativeHost(Parts parts) : objects_(parts.objects), blocking_(std::move(parts.blocking)),
                                     version_(std::move(parts.version)) {}
  NativeHost(const NativeHost&) = delete;
  NativeHost& operator=(const NativeHost&) = delete;

  // This version's release proof: the cached one, else fetched once.
  [[nodiscard]] boost::asio::awaitable<Result<ReleaseProof, PreflightFailure>> release_metadata();

  // Whether the Supervisor holds a daemon a native exchange could snapshot.
  [[nodiscard]] bool native_child_available();

  // The daemon's session state reduced to what the session manager asks; nothing
  // when no daemon connection can be had or the state cannot be read.
  [[nodiscard]] boost::asio::awaitable<std::optional<DaemonSessionIdentity>> daemon_session_identity();
  [[nodiscard]] boost::asio::awaitable<std::optional<DaemonSessionMarkers>> daemon_session_markers();
  // POST "/v1/licence/sign-out": true only for a 204.
  [[nodiscard]] boost::asio::awaitable<bool> post_daemon_sign_out();
  // Settles the sign-out owed after a command-line logout, then publishes the
  // session status in every case.
  [[nodiscard]] boost::asio::awaitable<void> settle_cli_logout();

 private:
  fw::SharedObjects* objects_;
  boost::asio::any_io_executor blocking_;
  std::string version_;
  ReleaseProofCache release_cache_{"release proof cache"};
};

}  // namespace vorn::desktop::native_transport
