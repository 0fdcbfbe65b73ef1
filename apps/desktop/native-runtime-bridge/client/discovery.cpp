/*
 * Finds the daemon that serves a home, proves it, and keeps that proof fresh for as long as the
 * runtime is used. Discovery reads the two records, pins the process that the instance record
 * names, verifies its payload and finishes with a full re-check. Opening a connection wraps
 * further re-checks around the connect and the token read. These paths share
 * recheck_discovered_runtime, which makes a failure permanent through the runtime's failed flag.
 * The deadline and token-text helpers at the end hold no state.
 */
#include "client/discovery.hpp"

#include <chrono>
#include <thread>

#include "client/started_at.hpp"
#include "protection/record_files.hpp"
#include "records/forms.hpp"
#include "records/tags.hpp"
#include "registration/registration.hpp"

namespace vorn::client {
namespace {

using Clock = std::chrono::steady_clock;
using protection::RecordKind;

constexpr auto kWaitStep = std::chrono::milliseconds(2);

std::unexpected<IoError> refused() { return std::unexpected(client_refusal()); }

// The home's "local" folder with its two records, each read through the
// protection layer and wiped once parsed.
struct HomeRecords {
  protection::HeldFolder local;
  records::RuntimeDescriptor descriptor;
  records::RuntimeInstance instance;
};

// Two outcomes are kept apart: a failed read passes its own error on, while a record that is
// simply absent becomes the client refusal.
IoResult<SecretBytes> present_record(const protection::HeldFolder& local, RecordKind kind) {
  auto bytes = VORN_TRY(protection::read_record_file(local, kind));
  if (!bytes) return refused();
  return std::move(*bytes);
}

IoResult<records::RuntimeDescriptor> read_descriptor(const protection::HeldFolder& local) {
  const SecretBytes bytes = VORN_TRY(present_record(local, RecordKind::Runtime));
  return registration::parse_runtime_descriptor(bytes.view());
}

IoResult<records::RuntimeInstance> read_instance(const protection::HeldFolder& local) {
  const SecretBytes bytes = VORN_TRY(present_record(local, RecordKind::RuntimeInstance));
  auto parsed = records::RuntimeInstance::from_json(bytes.view());
  if (!parsed) return std::unexpected(record_parse_failure(parsed.error()));
  return std::move(*parsed);
}

// The folder is opened by path on each call, so a re-check sees what the home holds now and not
// only the folder held since discovery.
IoResult<HomeRecords> read_home_records(std::string_view home) {
  auto local = VORN_TRY(protection::open_protected(home, "local", false));
  auto read = VORN_TRY(read_runtime_records(local));
  return HomeRecords{std::move(local), std::move(read.descriptor), std::move(read.instance)};
}

IoResult<SecretText> read_token(const DiscoveredRuntime& runtime) {
  const SecretBytes bytes = VORN_TRY(protection::read_token_record(runtime.home.home));
  return parse_token_text(bytes.view());
}

// A pid of 0 fails, and so does one that turns negative as a signed 32-bit number: 4294967295
// would become -1. The same cast is used later to open the process, so this test has to come
// first.
bool instance_acceptable(const records::RuntimeInstance& instance, const records::RuntimeDescriptor& descriptor) {
  return instance.schema == records::kInstanceSchema && instance.install_id == descriptor.install_id &&
         records::is_uuid_v4_text(instance.generation) && static_cast<std::int32_t>(instance.pid) >= 1 &&
         is_utc_rfc3339(instance.started_at);
}

// The folder above the manifest named by the registration.
std::optional<std::string> payload_folder(std::string_view manifest_path) {
  // "/opt/app/manifest.json" gives "/opt/app". For "/manifest.json" the slash is at 0 and is kept,
  // giving "/" instead of an empty path; a text without a slash gives nothing.
  const auto slash = manifest_path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::string(manifest_path.substr(0, slash == 0 ? 1 : slash));
}

// Goes from the process to its files, then to the records and the listener. The endpoint comes
// from the records just read, which by then are known to equal the stored ones.
IoResult<void> recheck(DiscoveredRuntime& d) {
  if (d.failed) return refused();
  peer::PeerHolder& holder = *d.peer;
  if (!holder.verify(peer::check_window_deadline())) return refused();
  VORN_TRY_VOID(installed_files::recheck_installed_runtime(d.payload));
  const HomeRecords now = VORN_TRY(read_home_records(d.home.home));
  if (now.descriptor != d.descriptor || now.instance != d.instance) return refused();
  const auto address = VORN_TRY(peer::loopback_socket_address(now.instance.endpoint));
  if (!peer::verify_loopback_owner(holder, address)) return refused();
  return {};
}

IoResult<void> stream_still_open(RuntimeConnection& c) {
  if (!peer::verify_runtime_stream_now(c.stream)) return refused();
  return {};
}

}  // namespace

IoError client_refusal() { return runtime::runtime_unavailable_error(); }

IoError operation_refusal() { return IoError(runtime::ErrorKind::TimedOut, std::string(kOperationUnavailable)); }

// Kind and text must both match, so another TimedOut error, such as one from the system, is not
// taken for a cancelled or expired operation.
bool is_operation_refusal(const IoError& error) {
  return error.kind() == runtime::ErrorKind::TimedOut && error.message() && *error.message() == kOperationUnavailable;
}

IoError record_parse_failure(const json::RecordParseError& /*reader_error*/) { return client_refusal(); }

IoResult<RuntimeRecords> read_runtime_records(const protection::HeldFolder& local) {
  auto descriptor = VORN_TRY(read_descriptor(local));
  auto instance = VORN_TRY(read_instance(local));
  return RuntimeRecords{std::move(descriptor), std::move(instance)};
}

// Each step relies on the one before: the records name a process, the process is pinned, and the
// payload is verified against that pinned process. Nothing is handed out until the closing
// re-check has passed.
IoResult<DiscoveredRuntime> discover_runtime_instance(std::string_view home, const peer::SharedPeer& given) {
  HomeRecords found = VORN_TRY(read_home_records(home));
  // The registration must name the very home it was read from, so a record copied over from
  // another home is refused.
  if (!records::is_valid_utf8(found.local.home) || found.local.home != found.descriptor.home) return refused();
  if (!instance_acceptable(found.instance, found.descriptor)) return refused();
  // The address itself is dropped here. This only refuses a bad endpoint before a process is
  // opened; the re-check parses it again.
  VORN_TRY_VOID(peer::loopback_socket_address(found.instance.endpoint));

  peer::SharedPeer holder = given;
  if (!holder) {
    auto opened = peer::PeerProcess::open_by_id(static_cast<std::int32_t>(found.instance.pid));
    if (!opened) return refused();
    holder = std::move(*opened);
  }
  // A pid can be reused after a process ends, so the start time must match as well. The test also
  // covers a holder given by the caller, which is refused when the records now name a different
  // process.
  if (holder->peer.pid() != found.instance.pid ||
      !peer::process_start_matches(holder->peer, found.instance.process_start)) {
    return refused();
  }
  const auto folder = payload_folder(found.descriptor.manifest_path);
  if (!folder) return refused();
  auto payload = VORN_TRY(installed_files::verify_installed_runtime_of_peer(*folder, holder));
  VORN_TRY_VOID(registration::check_registration_exact(found.descriptor, payload, found.local.home));
  // Ties the instance record to the payload: the daemon hash it states must be the one in the
  // verified manifest.
  if (found.instance.daemon_sha256 != payload.manifest.daemon.sha256) return refused();

  DiscoveredRuntime d{std::move(payload), std::move(found.descriptor), std::move(found.instance),
                      std::move(found.local), std::move(holder), false};
  // Ownership of the listener is first proved here, so discovery must not return without this
  // call.
  VORN_TRY_VOID(recheck_discovered_runtime(d));
  return d;
}

// Every kind of failure sets the flag, including a record that could not be read just once. After
// that recheck refuses at its first line, and the caller has to discover again.
IoResult<void> recheck_discovered_runtime(DiscoveredRuntime& runtime) {
  auto result = recheck(runtime);
  if (!result) runtime.failed = true;
  return result;
}

// The second re-check covers the time of the read: if anything changed meanwhile, the token is
// dropped and not returned.
IoResult<SecretText> read_discovered_token(DiscoveredRuntime& runtime) {
  VORN_TRY_VOID(recheck_discovered_runtime(runtime));
  SecretText token = VORN_TRY(read_token(runtime));
  VORN_TRY_VOID(recheck_discovered_runtime(runtime));
  return token;
}

IoResult<RuntimeConnection> open_runtime_connection(DiscoveredRuntime runtime, Deadline deadline) {
  VORN_TRY_VOID(recheck_discovered_runtime(runtime));
  const peer::SharedPeer holder = runtime.peer;
  const auto address = VORN_TRY(peer::loopback_socket_address(runtime.instance.endpoint));
  auto stream = peer::connect_runtime_endpoint(holder, address, deadline);
  if (!stream || !peer::verify_runtime_stream_now(*stream)) return refused();
  // The token is read only after the stream has been proved to lead to the pinned daemon.
  SecretText token = VORN_TRY(read_discovered_token(runtime));

  RuntimeConnection c{std::move(runtime), std::move(token), std::move(*stream)};
  // From here on `runtime` is moved from, so the checks must go through `c.runtime`.
  VORN_TRY_VOID(recheck_discovered_runtime(c.runtime));
  VORN_TRY_VOID(stream_still_open(c));
  return c;
}

IoResult<void> recheck_runtime_connection(RuntimeConnection& connection) {
  VORN_TRY_VOID(recheck_discovered_runtime(connection.runtime));
  return stream_still_open(connection);
}

// Reaching the deadline exactly counts as passed. A cancel gives the same refusal, so callers
// cannot tell the two apart.
IoResult<void> operation_deadline_passed(Deadline deadline, const CancelFlag& cancel) {
  if (cancel.load() || Clock::now() >= deadline) return std::unexpected(operation_refusal());
  return {};
}

// The sleep is not cut to the time left: with 1 millisecond to go it still sleeps 2, and the next
// call reports the deadline.
IoResult<void> operation_wait_step(Deadline deadline, const CancelFlag& cancel) {
  VORN_TRY_VOID(operation_deadline_passed(deadline, cancel));
  std::this_thread::sleep_for(kWaitStep);
  return {};
}

IoResult<SecretText> parse_token_text(std::string_view bytes) {
  constexpr std::size_t kTokenRecordLimit = 128;
  if (bytes.size() > kTokenRecordLimit) return refused();
  // Only one line feed is dropped: 64 digits and "\n" make 65 bytes and pass, while an ending of
  // "\r\n" leaves 65 bytes and is refused.
  if (bytes.ends_with('\n')) bytes.remove_suffix(1);
  if (!records::is_lower_hex(bytes, 64)) return refused();
  return SecretText(bytes);
}

}  // namespace vorn::client
