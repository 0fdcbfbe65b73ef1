/*
 * Answers questions about a runtime home and stops its daemon, each request starting from a
 * registration that open_default_registration has shown to equal the registry entry's. The state
 * rests on two observations: whether the home's lock can be taken and, when another holder has it,
 * whether an instance record exists. Only after that is the daemon contacted over loopback.
 * Stopping reuses this state read, then opens a connection of its own and waits for the process
 * behind it. The operations at the end turn a Prepare argument into a home and the result into
 * compact JSON text.
 */
#include "runtime/status.hpp"

#include <chrono>
#include <thread>

#include "client/discovery.hpp"
#include "client/http_wire.hpp"
#include "client/request.hpp"
#include "home/runtime_lock.hpp"
#include "peer/peer_process.hpp"
#include "json/writer.hpp"
#include "platform/file_lock.hpp"
#include "platform/process.hpp"
#include "protection/record_files.hpp"
#include "records/host_args.hpp"
#include "service/autostart.hpp"

namespace vorn::registration {
namespace {

using json::JsonObjectBuilder;
using json::JsonValue;
using protection::RecordKind;

// Whether the home's runtime-instance.json exists; its bytes are wiped at once.
IoResult<bool> instance_record_present(const HeldFolder& local) {
  // An absent record arrives as an empty optional and counts as an answer; a failed read goes to
  // the caller as an error.
  const auto bytes = VORN_TRY(protection::read_record_file(local, RecordKind::RuntimeInstance));
  return bytes.has_value();
}

constexpr auto kStopTime = std::chrono::seconds(12);
// At this interval a full 12-second wait makes at most about 600 polls.
constexpr auto kStopPoll = std::chrono::milliseconds(20);

// The home's daemon found, connected to within 3 seconds and greeted. Nothing here
// cancels it: its waits end at their own deadlines.
IoResult<client::RuntimeConnection> greet_daemon(std::string_view home) {
  auto discovered = VORN_TRY(client::discover_runtime_instance(home));
  auto connection = VORN_TRY(
      client::open_runtime_connection(std::move(discovered), peer::check_window_deadline()));
  const client::CancelHandle never;
  VORN_TRY(client::perform_handshake(connection, never.flag()));
  return connection;
}

IoResult<RuntimeStatus> running_status(const HomeRegistrations& opened) {
  // Generation and endpoint come from the instance this greeted connection carries, so a daemon
  // that cannot be found or greeted gives an error and not a running status.
  const client::RuntimeConnection connection = VORN_TRY(greet_daemon(opened.local.home));
  const records::RuntimeInstance& instance = connection.runtime.instance;
  const auto address = VORN_TRY(peer::loopback_socket_address(instance.endpoint));
  return RuntimeStatus{RuntimeState::running, opened.own.descriptor, instance.generation,
                       "http://" + client::host_value(address)};
}

// Polls the daemon's process until it has ended, for at most 12 seconds.
IoResult<void> wait_for_exit(const peer::PeerProcess& daemon) {
  // The steady clock keeps the limit independent of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + kStopTime;
  for (;;) {
    const auto ended = platform::process_handle_ended(daemon.process());
    if (!ended) return std::unexpected(registration_unavailable());
    if (*ended) return {};
    // The deadline is tested after the process, so a daemon that ended during the last sleep still
    // counts as stopped.
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(registration_unavailable());
    std::this_thread::sleep_for(kStopPoll);
  }
}

// The home of a status operation's argument; anything but a Prepare is refused.
IoResult<std::string> prepared_home(std::string_view argument) {
  auto prepare = records::read_host_argument<records::Prepare>(argument);
  if (!prepare) return std::unexpected(runtime::runtime_unavailable_error());
  return std::move(prepare->home);
}

}  // namespace

IoResult<HomeRegistrations> open_default_registration(std::string_view home) {
  HomeRegistrations opened = VORN_TRY(open_home_registrations(home));
  // The whole descriptors are compared, so a home whose own copy differs from the user's registry
  // entry in a single field is refused before any state is read.
  if (opened.own.descriptor != opened.registry.descriptor) return std::unexpected(registration_unavailable());
  // Each copy is then checked against its own folder again, because a change made to one of them
  // while the other was being read would not show in the comparison above.
  VORN_TRY_VOID(check_registration_unchanged(opened.local, opened.own));
  VORN_TRY_VOID(check_registration_unchanged(opened.registry_local, opened.registry));
  return opened;
}

JsonValue status_object(const RuntimeStatus& status) {
  JsonObjectBuilder object;
  switch (status.state) {
    // Returns without the other members because read_runtime_status leaves the registration empty
    // for this state.
    case RuntimeState::not_ready: return object.put("state", "not_ready").finish();
    case RuntimeState::stopped: object.put("state", "stopped"); break;
    case RuntimeState::running: object.put("state", "running"); break;
  }
  // A default-made JsonValue is null, so a stopped home still carries the generation and endpoint
  // members.
  const auto text_or_null = [](const std::optional<std::string>& text) { return text ? JsonValue(*text) : JsonValue(); };
  return object.put("canonicalHome", status.registration.home)
      .put("installId", status.registration.install_id)
      .put("lifecycle", records::lifecycle_as_str(status.registration.lifecycle))
      .put("generation", text_or_null(status.generation))
      .put("endpoint", text_or_null(status.endpoint))
      .finish();
}

JsonValue server_status_object(std::string_view mode, service::ServerStatus status) {
  return JsonObjectBuilder().put("mode", mode).put("state", service::server_status_text(status)).finish();
}

JsonValue server_instructions_object(const service::ServiceInstructions& instructions) {
  JsonValue object = server_status_object(instructions.mode, instructions.status);
  json::JsonList steps(instructions.steps.begin(), instructions.steps.end());
  // server_status_object has just built an object, so as_object() has one to give; mode and state
  // stay beside the added list.
  object.as_object()->insert("steps", std::move(steps));
  return object;
}

IoResult<RuntimeStatus> read_runtime_status(const HomeRegistrations& opened) {
  const RegistrationBinding binding = opened.binding(false);
  // Only a persistent home has its autostart binding checked, and this comes before the lock is
  // tried, so a failed check ends the call with no state answered.
  if (binding.descriptor.lifecycle == Lifecycle::persistent) VORN_TRY_VOID(service::check_autostart_binding(binding));

  auto file = VORN_TRY(home::check_runtime_lock_file(opened.local));
  {
    // Trying for the exclusive lock is the test for a holder. When it is won, the binding is
    // checked again while the lock is still held, so "stopped" is answered for a registration
    // confirmed with no other holder present.
    auto lock = home::lock_file_exclusive(std::move(file));
    if (lock) {
      // Nobody holds the home; the lock goes again when this scope ends.
      VORN_TRY_VOID(recheck_binding(binding));
      return RuntimeStatus{RuntimeState::stopped, binding.descriptor, std::nullopt, std::nullopt};
    }
    const platform::OsError* refused = lock.error().os_error();
    // Only a refusal caused by another holder leads on to the daemon. An error without an OS code,
    // or with a different one, says nothing about who holds the home and ends the call.
    if (!refused || !platform::held_by_another(*refused)) return std::unexpected(registration_unavailable());
  }

  // A daemon or a set-up run holds the home.
  if (!VORN_TRY(instance_record_present(opened.local))) {
    // The lock is held but there is no record, so the holder may still be starting. Both
    // registration copies are confirmed first, then the record is looked for a second time: still
    // absent gives not_ready, while one that has appeared meanwhile falls through to
    // running_status.
    VORN_TRY_VOID(recheck_binding(binding));
    const auto registry = VORN_TRY(require_registration(opened.registry_local));
    if (registry.descriptor != binding.descriptor) return std::unexpected(registration_unavailable());
    if (!VORN_TRY(instance_record_present(opened.local))) return RuntimeStatus{RuntimeState::not_ready, {}, {}, {}};
  }
  return running_status(opened);
}

IoResult<RuntimeStatus> runtime_status(std::string_view home) {
  const HomeRegistrations opened = VORN_TRY(open_default_registration(home));
  return read_runtime_status(opened);
}

IoResult<void> stop_runtime(std::string_view home) {
  const RuntimeStatus status = VORN_TRY(runtime_status(home));
  // Only a stopped home returns early. For not_ready the daemon must still be discovered and
  // greeted below, and the stop fails if that does.
  if (status.state == RuntimeState::stopped) return {};
  // The status kept nothing of its connection but texts, so a new one is opened here; its peer
  // also supplies the process to wait for.
  client::RuntimeConnection connection = VORN_TRY(greet_daemon(home));
  // What the daemon answers does not count; only that its process ends.
  const client::CancelHandle never;
  (void)client::send_runtime_request(connection, "POST", client::kShutdownPath, "{}", std::nullopt, never.flag());
  // The process watched is the one at the other end of this connection, so success means that the
  // daemon which was asked has ended.
  return wait_for_exit(connection.runtime.peer->peer);
}

IoResult<std::pair<std::string_view, service::ServerStatus>> runtime_server_status(std::string_view home) {
  const HomeRegistrations opened = VORN_TRY(open_default_registration(home));
  const RegistrationBinding binding = opened.binding(false);
  // The binding is confirmed once more just before the service code answers from it.
  VORN_TRY_VOID(recheck_binding(binding));
  return service::runtime_server_status_for(binding);
}

IoResult<service::ServiceInstructions> runtime_server_instructions(std::string_view home) {
  const HomeRegistrations opened = VORN_TRY(open_default_registration(home));
  const RegistrationBinding binding = opened.binding(false);
  VORN_TRY_VOID(recheck_binding(binding));
  service::ServiceInstructions instructions = VORN_TRY(service::runtime_server_instructions_for(binding));
  // Steps a, b, c become a, b, the new step, c. An empty list has no last element to step back to,
  // so there the new step goes in alone.
  const auto last = instructions.steps.empty() ? instructions.steps.end() : instructions.steps.end() - 1;
  instructions.steps.insert(last, kPersistentModeStep);
  return instructions;
}

IoResult<std::string> runtime_status_operation(std::string_view argument) {
  const std::string home = VORN_TRY(prepared_home(argument));
  return json::to_compact_text(status_object(VORN_TRY(runtime_status(home))));
}

IoResult<std::string> runtime_stop_operation(std::string_view argument) {
  const std::string home = VORN_TRY(prepared_home(argument));
  VORN_TRY_VOID(stop_runtime(home));
  // Reached only when stop_runtime succeeded; a home that was already stopped gives the same text
  // as one stopped by this call.
  return std::string(R"({"stopped":true})");
}

IoResult<std::string> runtime_server_status_operation(std::string_view argument) {
  const std::string home = VORN_TRY(prepared_home(argument));
  const auto [mode, status] = VORN_TRY(runtime_server_status(home));
  return json::to_compact_text(server_status_object(mode, status));
}

IoResult<std::string> runtime_server_instructions_operation(std::string_view argument) {
  const std::string home = VORN_TRY(prepared_home(argument));
  return json::to_compact_text(server_instructions_object(VORN_TRY(runtime_server_instructions(home))));
}

}  // namespace vorn::registration
