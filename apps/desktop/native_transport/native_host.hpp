#pragma once

// The NativeHost: the one object through which the session manager reaches the
// daemon natively and its session companions over the loopback API. The set-up
// step makes it once, with an empty release proof cache, and registers it among
// the application's shared objects, through which it finds the Supervisor, the
// ApiClient and the SessionManager by type.
//
// Locks, in this order: the peer slot, "supervisor state" (held by a re-check's
// caller for one synchronous step), a link's own lock. The release proof cache is
// never held with another lock; no lock is held across a wait. Pairing and delivery
// run on the blocking pool.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "client/gui_peer_link.hpp"
#include "common/named_lock.hpp"
#include "common/secret.hpp"
#include "framework/shared_objects.hpp"
#include "native_transport/daemon_check.hpp"
#include "native_transport/error_code.hpp"
#include "native_transport/native_device.hpp"
#include "native_transport/release_proof.hpp"
#include "native_transport/session_manager.hpp"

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

#ifdef VORN_TEST_HOOKS
// Runs in an exchange between the device check and the re-check before delivery
// (null: nothing): a test's moment to change the daemon.
void set_before_native_delivery_for_tests(void (*hook)());
#endif

// A link shared between one exchange and its blocking delivery.
using SharedPeerLink = std::shared_ptr<NamedLock<std::unique_ptr<client::GuiPeerLink>>>;

// The pairing of the last successful preflight, with the snapshot it was made under.
struct NativePeerSlot {
  NativeChildSnapshot snapshot;
  SharedPeerLink link;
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

  // Fetches the release proof, snapshots the daemon, pairs with it and keeps the
  // pairing in the peer slot (replacing, and so closing, the one before).
  [[nodiscard]] boost::asio::awaitable<Result<void, PreflightFailure>> native_preflight();
  // Binds auth-install.bin to the daemon of the peer slot.
  [[nodiscard]] Result<void, NativeErrorCode> bind_native_install(SessionFileContext& files);
  // Whether the Supervisor holds a daemon a native exchange could snapshot.
  [[nodiscard]] bool native_child_available();
  // One complete exchange on a pairing of its own: check, pair, verify the install
  // and the device, deliver `body`, re-check; the daemon's reply body.
  [[nodiscard]] boost::asio::awaitable<Result<SecretBytes, NativeErrorCode>> native_transport_run(
      std::string expected_install_id, NativeTargetDevice expected_device, SecretBytes body);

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
  // A checked link to the snapshot's daemon, paired on the blocking pool.
  [[nodiscard]] boost::asio::awaitable<Result<std::unique_ptr<client::GuiPeerLink>, NativeErrorCode>>
  connect_native_peer(const ReleaseProof& proof, const NativeChildSnapshot& snapshot);
  // The snapshot's daemon and the link both still hold.
  [[nodiscard]] bool recheck_native_peer(const NativeChildSnapshot& snapshot, const SharedPeerLink& link);

  fw::SharedObjects* objects_;
  boost::asio::any_io_executor blocking_;
  std::string version_;
  ReleaseProofCache release_cache_{"release proof cache"};
  NamedLock<std::optional<NativePeerSlot>> peer_slot_{"peer slot"};
};

}  // namespace vorn::desktop::native_transport
