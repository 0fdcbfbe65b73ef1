/*
 * Carries out the daemon's work on its home under the lease: publishing the listener, reading and
 * writing records, answering handshakes and closing. The functions share the lease in the process
 * slot and mostly begin with lock_current_lease, keeping its guard in a local until they return.
 * publish_ready sets lease.instance once, and the handshake and publish_service_running fail until
 * it has. close_lease locks the slot directly and skips the re-check, so a revoked lease can still
 * be given up.
 */
#include "runtime/operations.hpp"

#include <unistd.h>

#include <chrono>
#include <utility>

#include "home/record_writer.hpp"
#include "home/runtime_home.hpp"
#include "json/text.hpp"
#include "json/writer.hpp"
#include "peer/loopback.hpp"
#include "platform/process.hpp"
#include "protection/record_files.hpp"
#include "records/forms.hpp"
#include "records/handshake.hpp"
#include "records/host_args.hpp"
#include "records/tags.hpp"

namespace vorn::runtime {
namespace {

using protection::RecordKind;

constexpr std::string_view kUnavailable = kRuntimeUnavailable;
// Inclusive limit in bytes for the journal and session records: 1048576 bytes pass, 1048577 do
// not.
constexpr std::size_t kJournalLimit = 1048576;
constexpr std::size_t kSmallRecordLimit = 16384;

IoError unavailable() { return runtime_unavailable_error(); }
IoError bounds(FixedText check) { return with_check(IoError(ErrorKind::InvalidInput, "protected record bounds"), check); }

template <class T>
IoResult<T> checked(IoResult<T> result, FixedText check) {
  if (!result) return std::unexpected(with_check(std::move(result).error(), check));
  return result;
}

// Where a record lives and how its failures are named: folder_check for opening the folder, check
// for a bad size or a failed write.
struct RecordPlace {
  RecordKind kind;
  const char* folder;
  FixedText folder_check;
  std::size_t limit;
  FixedText check;
};

// There is no default case, so compilers can warn about a new enumerator. DeviceKeys breaks out to
// the final return, which also serves values outside the enum.
RecordPlace place_of(PrivateRecord record) {
  switch (record) {
    case PrivateRecord::Journal:
      return {RecordKind::AuthPending, "cloud", "home.cloud", kJournalLimit, "record.journal"};
    case PrivateRecord::Session:
      return {RecordKind::Session, "cloud", "home.cloud", kJournalLimit, "record.session"};
    case PrivateRecord::DeviceKeys:
      break;
  }
  return {RecordKind::DeviceKeys, "device", "home.device", kSmallRecordLimit, "record.device_keys"};
}

// Steps 4 and 5 of the publication: this process is the one listener at the address.
IoResult<void> prove_listener(const peer::SocketAddress& address) {
  const pid_t pid = ::getpid();
  if (pid <= 0) return std::unexpected(unavailable());
  const auto holder = peer::PeerProcess::open_by_id(pid);
  if (!holder) return std::unexpected(plain_failure(kUnavailable, "ready.process"));
  if (!peer::verify_loopback_owner(**holder, address)) {
    return std::unexpected(plain_failure(kUnavailable, "ready.listener"));
  }
  return {};
}

// Generation, pid and process start come from the lease, so they are those of admission, while
// started_at is the moment of this call. A pid can be reused, so the boot id and process start go
// with it to tell two processes apart.
IoResult<records::RuntimeInstance> build_instance(const RuntimeLease& lease, const records::Endpoint& endpoint) {
  const auto boot = platform::boot_id();
  const auto started_at = records::format_started_at(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  if (!boot || !started_at) return std::unexpected(unavailable());
  return records::RuntimeInstance{std::string(records::kInstanceSchema),
                                  lease.descriptor.install_id,
                                  lease.generation,
                                  lease.process.pid,
                                  *started_at,
                                  records::ProcessStart{records::ProcessStart::Linux{*boot, lease.process.started}},
                                  endpoint,
                                  lease.installed.manifest.daemon.sha256};
}

// The slot must already hold a lease, since the optional is dereferenced unchecked;
// lock_current_lease ensures that.
IoResult<void> require_instance(const ProcessLease::Guard& slot) {
  if (!(*slot)->instance) return std::unexpected(unavailable());
  return {};
}

}  // namespace

IoResult<ProcessLease::Guard> lock_published_lease() {
  auto slot = VORN_TRY(lock_current_lease());
  VORN_TRY_VOID(require_instance(slot));
  return slot;
}

IoResult<ProcessLease::Guard> lock_current_lease() {
  auto slot = process_lease().lock();
  if (!slot) return std::unexpected(plain_failure(kUnavailable, "lease.state"));
  VORN_TRY_VOID(check_held_lease(*slot));
  // Moves the guard out of its wrapper, so the slot stays locked in the caller's hands. On the
  // failure paths above the guard dies here and unlocks.
  return std::move(*slot);
}

IoResult<void> publish_ready(const records::Endpoint& endpoint) {
  const auto address = peer::loopback_socket_address(endpoint);
  if (!address) return std::unexpected(with_check(address.error(), "ready.endpoint"));
  auto slot = VORN_TRY(lock_current_lease());
  RuntimeLease& lease = **slot;
  // A lease is published at most once; a second call fails and leaves the first record in place.
  if (lease.instance) return std::unexpected(plain_failure(kUnavailable, "ready.published"));
  VORN_TRY_VOID(prove_listener(*address));
  records::RuntimeInstance instance = VORN_TRY(build_instance(lease, endpoint));
  SecretBytes text(instance.to_json());
  if (!records::check_record_length(text.view())) {
    return std::unexpected(IoError(ErrorKind::InvalidInput, "runtime record must contain at most 16 KiB"));
  }
  // Proven again right before the write, since the listener could have gone while the record was
  // built.
  VORN_TRY_VOID(prove_listener(*address));
  VORN_TRY_VOID(checked(home::write_record_file(lease.home, RecordKind::RuntimeInstance, text.view()),
                        "ready.instance"));
  // Set after the file is written. The other order would make the next re-check look for a record
  // that a failed write never left, and revoke the lease; this way a failed write leaves the lease
  // unpublished.
  lease.instance = std::move(instance);
  return {};
}

// Success means the lease passed its re-check just now; the guard is kept just to hold the lock
// until the return.
IoResult<void> assert_current() {
  [[maybe_unused]] const auto slot = VORN_TRY(lock_current_lease());
  return {};
}

IoResult<std::optional<SecretText>> read_journal() {
  const auto slot = VORN_TRY(lock_current_lease());
  const protection::HeldFolder cloud =
      VORN_TRY(checked(protection::open_protected((*slot)->home.home, "cloud", false), "home.cloud"));
  auto bytes = VORN_TRY(checked(protection::read_record_file(cloud, RecordKind::AuthPending), "record.journal"));
  // An absent file is a normal result, whereas a "cloud" folder that cannot be opened has already
  // failed above.
  if (!bytes) return std::nullopt;
  if (!json::is_valid_utf8(bytes->view())) return std::unexpected(unavailable());
  return SecretText(bytes->view());
}

IoResult<void> write_private_record(PrivateRecord record, SecretBytes text) {
  const RecordPlace place = place_of(record);
  const auto slot = VORN_TRY(lock_current_lease());
  const protection::HeldFolder folder =
      VORN_TRY(checked(protection::open_protected((*slot)->home.home, place.folder, false), place.folder_check));
  // Empty text is refused, as is text over the record's own limit: 20000 bytes fit a session but
  // not the device keys, which stop at 16384.
  if (text.empty() || text.size() > place.limit) return std::unexpected(bounds(place.check));
  return checked(home::write_record_file(folder, place.kind, text.view()), place.check);
}

IoResult<void> write_token(SecretBytes text) {
  const auto slot = VORN_TRY(lock_current_lease());
  if (text.empty() || text.size() > kSmallRecordLimit) return std::unexpected(bounds("record.token"));
  return checked(home::write_token_record((*slot)->home.home, text.view()), "record.token");
}

IoResult<void> verify_private(std::string_view path) {
  const auto slot = VORN_TRY(lock_current_lease());
  return home::walk_private_home((*slot)->home.home, path);
}

IoResult<std::string> runtime_handshake(std::string_view nonce) {
  // A malformed nonce is refused before the lock is taken or the disk read.
  if (!records::decode_nonce(nonce)) return std::unexpected(unavailable());
  const auto slot = VORN_TRY(lock_current_lease());
  VORN_TRY_VOID(require_instance(slot));
  const RuntimeLease& lease = **slot;
  const records::RuntimeInstance& instance = *lease.instance;
  records::Handshake answer;
  answer.protocol = std::string(records::kRuntimeProtocol);
  // The client's text is echoed as received, not its decoded form.
  answer.nonce = std::string(nonce);
  answer.install_id = lease.descriptor.install_id;
  answer.app_version = lease.descriptor.app_version;
  answer.target = lease.descriptor.target;
  answer.home = lease.descriptor.home;
  // Generation, pid and hash come from the published instance, so the answer agrees with the
  // record on disk that the re-check has just compared.
  answer.generation = instance.generation;
  answer.pid = instance.pid;
  answer.daemon_sha256 = instance.daemon_sha256;
  answer.auth_protocol = std::string(records::kAuthProtocol);
  answer.engine_ticket = lease.installed.manifest.engine_ticket;
  answer.capabilities.assign(records::kHandshakeCapabilities.begin(), records::kHandshakeCapabilities.end());
  answer.lifecycle = lease.descriptor.lifecycle;
  return json::to_compact_text(answer.to_json_value());
}

IoResult<void> close_lease() {
  std::optional<RuntimeLease> taken;
  IoResult<bool> removed = false;
  {
    auto slot = process_lease().lock();
    if (!slot) return std::unexpected(unavailable());
    if (!**slot) return {};
    // Comes before the slot is emptied because it needs the held folder, and while the runtime
    // lock is still held, so no successor can have entered the home yet.
    removed = home::remove_record_file((**slot)->home, (**slot)->generation);
    taken = std::exchange(**slot, std::nullopt);
  }
  taken.reset();  // closes every handle, the runtime lock's among them
  // Reported after the release, so a record that could not be removed does not keep the home
  // locked.
  if (!removed) return std::unexpected(std::move(removed).error());
  return {};
}

// Writes nothing; it succeeds when the lease is current and its instance is published.
IoResult<void> publish_service_running() {
  const auto slot = VORN_TRY(lock_current_lease());
  return require_instance(slot);
}

IoResult<void> check_device_version(const records::Device& device) {
  const auto slot = VORN_TRY(lock_current_lease());
  // Compared as text, so two spellings of one version count as different.
  if (device.app_version != (*slot)->installed.manifest.app_version) return std::unexpected(unavailable());
  return {};
}

}  // namespace vorn::runtime
