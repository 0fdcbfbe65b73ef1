// The native exchanges of the NativeHost: the pairing behind every one, the
// preflight that keeps a pairing in the peer slot, the install binding to the
// slot's daemon, and the complete hand-over exchange on a pairing of its own.

#include <atomic>
#include <memory>
#include <utility>

#include "client/http_failure.hpp"
#include "daemon/tasks.hpp"
#include "log/log.hpp"
#include "native_transport/install_binding.hpp"
#include "native_transport/native_host.hpp"
#include "records/forms.hpp"
#include "runtime_error/runtime_error.hpp"

namespace vorn::desktop::native_transport {
namespace {

using LinkPtr = std::unique_ptr<client::GuiPeerLink>;

#ifdef VORN_TEST_HOOKS
// Atomic, so that a test can set it while an exchange reads it on another thread.
std::atomic<void (*)()> g_before_delivery{nullptr};
#endif

// Shared ownership lets the blocking delivery keep the link alive by itself, even if the exchange
// that started it ends first.
SharedPeerLink share(LinkPtr link) {
  return std::make_shared<NamedLock<LinkPtr>>("native peer link", std::move(link));
}

}  // namespace

#ifdef VORN_TEST_HOOKS
void set_before_native_delivery_for_tests(void (*hook)()) { g_before_delivery.store(hook); }
#endif

// Both parameters are references held across a wait, so the caller must keep them alive until the
// result is there; the callers here await it with both in their own frames.
boost::asio::awaitable<Result<LinkPtr, NativeErrorCode>> NativeHost::connect_native_peer(
    const ReleaseProof& proof, const NativeChildSnapshot& snapshot) {
  // The closure runs on the blocking pool, so it carries its own copies of the home, the identity
  // and the proof.
  auto pairing = [home = snapshot.home.string(), daemon = snapshot.daemon, proof] {
    return client::gui_peer_pair(home, daemon, {proof.release, proof.sums, proof.signature});
  };
  auto paired = co_await daemon::run_blocking(blocking_, std::move(pairing));
  // The outer result is that of the blocking task, the inner one that of the pairing.
  if (!paired) co_return fail(NativeErrorCode::Unavailable);
  if (!*paired) {
    log::warn(kTarget, "native peer connect failed ({})", runtime::display_text(paired->error()));
    co_return fail(NativeErrorCode::Unavailable);
  }
  LinkPtr link = std::move(**paired);
  const auto supervisor = objects_->get<daemon::Supervisor>();
  if (!supervisor) co_return fail(NativeErrorCode::Unavailable);
  {
    // The daemon may have changed while the pairing ran. `held` keeps the supervisor state locked
    // until the link is checked too, so both checks speak of the same daemon.
    const auto held = check_native_daemon(*supervisor, snapshot);
    if (!held) {
      log::warn(kTarget, "native peer connect failed: daemon child changed");
      co_return fail(NativeErrorCode::Unavailable);
    }
    if (auto checked = client::check_gui_peer_link(*link); !checked) {
      log::warn(kTarget, "native peer check failed ({})", runtime::display_text(checked.error()));
      co_return fail(NativeErrorCode::Unavailable);
    }
  }
  co_return link;
}

// Takes the supervisor state first and the link's lock second, and holds both until it returns. It
// must not be called by code that already holds either.
bool NativeHost::recheck_native_peer(const NativeChildSnapshot& snapshot, const SharedPeerLink& link) {
  const auto supervisor = objects_->get<daemon::Supervisor>();
  if (!supervisor) return false;
  const auto held = check_native_daemon(*supervisor, snapshot);
  if (!held) return false;
  auto linked = link->lock();
  return linked && **linked && client::check_gui_peer_link(***linked).has_value();
}

// A failure to get the proof is passed on as it is; every later failure becomes `Service`.
boost::asio::awaitable<Result<void, PreflightFailure>> NativeHost::native_preflight() {
  auto proof = co_await release_metadata();
  if (!proof) {
    log::warn(kTarget, "native peer preflight: release metadata unavailable ({})", failure_name(proof.error()));
    co_return fail(proof.error());
  }
  auto snapshot = native_child_for_session(*objects_);
  if (!snapshot) {
    log::warn(kTarget, "native peer preflight: daemon child unavailable ({})", log_name(snapshot.error()));
    co_return fail(PreflightFailure::Service);
  }
  auto link = co_await connect_native_peer(*proof, *snapshot);
  if (!link) co_return fail(PreflightFailure::Service);
  SharedPeerLink shared = share(std::move(*link));
  // Locked only after the last wait, and a failure before this point leaves the earlier pairing in
  // the slot.
  auto slot = peer_slot_.lock();
  if (!slot) co_return fail(PreflightFailure::Service);
  // The pairing held before is dropped here, which closes it.
  **slot = NativePeerSlot{std::move(*snapshot), std::move(shared)};
  co_return Result<void, PreflightFailure>{};
}

// Fails with `Unavailable` until a preflight has filled the slot. The slot, supervisor state and
// link locks are all held until the file is settled, so the daemon cannot be swapped between the
// check and the write.
Result<void, NativeErrorCode> NativeHost::bind_native_install(SessionFileContext& files) {
  auto slot = peer_slot_.lock();
  if (!slot || !**slot) return fail(NativeErrorCode::Unavailable);
  const auto supervisor = objects_->get<daemon::Supervisor>();
  const auto session = objects_->get<SessionManager>();
  if (!supervisor || !session) return fail(NativeErrorCode::Unavailable);
  const NativePeerSlot& paired = ***slot;
  const auto held = check_native_daemon(*supervisor, paired.snapshot);
  if (!held) return fail(NativeErrorCode::Unavailable);
  auto link = paired.link->lock();
  if (!link || !**link || !client::check_gui_peer_link(***link)) return fail(NativeErrorCode::Unavailable);
  const SecretText install_id((**link)->install_id);
  if (!records::is_valid_utf8(install_id.view())) return fail(NativeErrorCode::Unavailable);
  return ensure_install_file(*session, files, install_id.view());
}

boost::asio::awaitable<Result<SecretBytes, NativeErrorCode>> NativeHost::native_transport_run(
    std::string expected_install_id, NativeTargetDevice expected_device, SecretBytes body) {
  auto proof = co_await release_metadata();
  if (!proof) {
    log::warn(kTarget, "native hand-over: release metadata unavailable ({})", failure_name(proof.error()));
    co_return fail(NativeErrorCode::Unavailable);
  }
  auto snapshot = native_child_for_session(*objects_);
  // Passed on unchanged, so a daemon working on another home shows up as `DeviceKeyConflict`.
  if (!snapshot) co_return fail(snapshot.error());
  auto link = co_await connect_native_peer(*proof, *snapshot);
  if (!link) co_return fail(NativeErrorCode::Unavailable);
  // The comparison takes no early exit, so its duration does not tell how much of the id matched.
  if (!records::equal_without_early_exit((*link)->install_id, expected_install_id)) {
    co_return fail(NativeErrorCode::DeviceKeyConflict);
  }
  const auto device = read_native_device((*link)->device);
  if (!device) co_return fail(NativeErrorCode::Unavailable);
  // Only these two fields are compared with the expected device; the others just had to be well
  // formed.
  if (device->hw_hash != expected_device.hw_hash || device->platform != expected_device.platform) {
    co_return fail(NativeErrorCode::DeviceKeyConflict);
  }
  SharedPeerLink shared = share(std::move(*link));
#ifdef VORN_TEST_HOOKS
  if (auto* hook = g_before_delivery.load()) hook();
#endif
  // The last check before the body leaves. Its locks are released on return, which is why the
  // exchange checks again after the delivery.
  if (!recheck_native_peer(*snapshot, shared)) co_return fail(NativeErrorCode::Unavailable);

  // The blocking delivery holds the link's lock throughout and wipes its copy of
  // the body, its whole capacity, before it ends.
  auto delivery = [copy = SecretBytes(body.bytes()), shared]() mutable -> runtime::IoResult<SecretBytes> {
    auto held = shared->lock();
    if (!held || !**held) {
      copy.release();
      return std::unexpected(runtime::IoError(runtime::ErrorKind::Other, std::string("peer unavailable")));
    }
    auto reply = client::deliver_session_over_peer(***held, copy.view());
    copy.release();
    return reply;
  };
  auto delivered = co_await daemon::run_blocking(blocking_, std::move(delivery));
  if (!delivered) co_return fail(NativeErrorCode::Unavailable);
  if (!*delivered) {
    // Only an answer from the daemon carries this detail. Other failures, such as the "peer
    // unavailable" above, have none and end as `Unavailable`.
    const auto* refused = delivered->error().detail<client::HttpFailure>();
    if (refused == nullptr) co_return fail(NativeErrorCode::Unavailable);
    const auto code = daemon_error_code(refused->body);
    log::warn(kTarget, "daemon answered {} to the hand-over: code={}", refused->status, code.value_or("-"));
    // A body {"error":"auth.native.busy"} becomes `Busy`. An unknown code such as "other" is
    // logged but returned as `Unavailable`, and an unreadable one is logged as "-".
    const auto mapped = code ? from_name(*code) : std::nullopt;
    co_return fail(mapped.value_or(NativeErrorCode::Unavailable));
  }
  SecretBytes reply = std::move(**delivered);
  // A reply from a daemon that no longer matches is wiped and withheld. The body has been
  // delivered by then, so `Unavailable` does not mean that nothing was sent.
  if (!recheck_native_peer(*snapshot, shared)) {
    reply.release();
    co_return fail(NativeErrorCode::Unavailable);
  }
  co_return reply;
}

}  // namespace vorn::desktop::native_transport
