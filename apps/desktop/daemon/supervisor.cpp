/*
 * Keeps the current daemon status and decides which daemon may be trusted with the token. A new
 * status passes through set_status, where a running one must pass check_trust, and store_status
 * then records it and moves the credential epoch. credentials repeats the trust check before it
 * reads the token, and ensure_same_connection lets a caller find out after a call whether the
 * daemon was replaced meanwhile. Methods that take a SupervisorState expect its lock to be held;
 * the public ones without it take the lock themselves.
 */
#include "daemon/supervisor.hpp"

#include "daemon/daemon_command.hpp"
#include "daemon/paths/pid_file.hpp"
#include "daemon/token.hpp"
#include "log/log.hpp"

namespace vorn::desktop::daemon {

void SupervisorState::bump_credential_epoch() {
  // Stops at the ceiling instead of wrapping, so an old epoch number does not come round again;
  // credentials refuses connections from then on.
  if (credential_epoch < kEpochCeiling) ++credential_epoch;
}

void SupervisorState::store_status(DaemonTrail& trail, DaemonStatus next) {
  trail.record(next);
  // Compared before status is overwritten. A repeated running status for pid 412 at the same URL
  // keeps the epoch, even with a new version text, while each starting, stopped or failed status
  // moves it, repeated or not.
  const bool same_daemon = next.state == DaemonState::running && next.base_url == status.base_url &&
                           next.pid == status.pid && next.managed == status.managed;
  if (!same_daemon) bump_credential_epoch();
  status = std::move(next);
}

std::string origin_url(std::string_view host, std::uint16_t port) {
  const bool bracketed = host.find(':') != std::string_view::npos && !host.starts_with('[');
  return bracketed ? "http://[" + std::string(host) + "]:" + std::to_string(port)
                   : "http://" + std::string(host) + ":" + std::to_string(port);
}

std::string candidate_base_url(const std::filesystem::path& home, std::uint16_t port) {
  if (const auto live = paths::read_live_pid_file(home)) return origin_url(live->host, live->port);
  return origin_url(paths::kDefaultHost, port);
}

// The trail is kept as a reference, so parts.trail must not be null and must outlive the
// supervisor.
Supervisor::Supervisor(Parts parts)
    : home_(std::move(parts.home)),
      discovery_(std::move(parts.discovery)),
      emitter_(std::move(parts.emitter)),
      trail_(*parts.trail),
      client_(parts.client) {}

std::filesystem::path Supervisor::home() const { return home_->get().path; }

DaemonStatus Supervisor::status() { return lock_state()->status; }

DaemonStatus Supervisor::status_from_health(std::string_view base_url, const Health& health) {
  auto state = lock_state();
  const auto trusted = check_trust(*state, base_url, health.pid);
  if (!trusted) return trusted.error();
  DaemonStatus running;
  running.state = DaemonState::running;
  running.version = health.version;
  running.base_url = std::string(base_url);
  running.pid = health.pid;
  // The value of a passed check is the managed flag, not a verdict: false means a trusted adopted
  // daemon.
  running.managed = *trusted;
  return running;
}

DaemonStatus Supervisor::set_status(DaemonStatus status) {
  auto state = lock_state();
  if (status.state == DaemonState::running) {
    // An absent URL or pid is checked as "" or 0, and pid 0 cannot match a tracked child. The
    // check and the store share one hold of the lock, so the child cannot change between them.
    const auto trusted = check_trust(*state, status.base_url.value_or(""), status.pid.value_or(0));
    if (!trusted) status = trusted.error();
  }
  log::info(kLogTarget, "{}", status_log_line(status));
  state->store_status(trail_, status);
  return status;
}

void Supervisor::emit_status(const DaemonStatus& status) const {
  auto emitted = emitter_ ? emitter_(kStatusEvent, status.serialize())
                          : Result<void, std::string>(fail(std::string("no event emitter")));
  if (!emitted) log::warn(kLogTarget, "emit {}: {}", kStatusEvent, emitted.error());
}

DaemonStatus Supervisor::publish_status(DaemonStatus status) {
  DaemonStatus stored = set_status(std::move(status));
  // Emits what was stored, which may be a refusal instead of the status passed in. The lock is
  // already released here.
  emit_status(stored);
  return stored;
}

std::expected<bool, DaemonStatus> Supervisor::check_trust(SupervisorState& state, std::string_view base_url,
                                                          std::uint32_t pid) {
  if (!state.child) {
    if (!state.adopted) return std::unexpected(trust_refusal(kUntrustedDaemonMessage));
    AdoptedRuntime& adopted = *state.adopted;
    // The order matters: reverify runs only once the pid and the URL have matched the adopted
    // daemon.
    if (adopted.pid() != pid || adopted.base_url() != base_url || !adopted.reverify()) {
      return std::unexpected(trust_refusal(kChangedIdentityMessage));
    }
    return false;
  }
  const TrackedChild& child = *state.child;
  const auto exited = child.process.exited();
  // A failed exit query counts as a mismatch, just like an exited child. While a child is tracked,
  // the adopted daemon is not considered at all.
  const bool same = exited && !*exited && pid != 0 && static_cast<std::uint32_t>(child.process.pid()) == pid &&
                    child.base_url == base_url;
  if (!same) return std::unexpected(trust_refusal(kUntrustedDaemonMessage));
  return true;
}

Result<DaemonConnection, std::string> Supervisor::credentials(SupervisorState& state) {
  // True only at the ceiling, where the epoch can no longer move and so could not show that a
  // daemon was replaced.
  if (state.credential_epoch > kEpochCeiling - 1) return fail(std::string("daemon credential epoch exhausted"));
  const DaemonStatus status = state.status;
  if (status.state != DaemonState::running) return fail(std::string("daemon is not running"));
  if (!status.base_url) return fail(std::string("daemon endpoint unknown"));
  const std::uint32_t pid = status.pid.value_or(0);
  if (const auto trusted = check_trust(state, *status.base_url, pid); !trusted) {
    return fail(trusted.error().message.value_or(""));
  }
  const std::filesystem::path data_home = home();
  auto token = read_daemon_token(data_home);
  if (!token) return fail(std::move(token.error()));
  if (!*token) return fail("token file " + (data_home / kTokenFileName).string() + " is missing or empty");
  return DaemonConnection{*status.base_url,         std::move(**token), state.spawn_generation,
                          state.credential_epoch,   pid,                status.managed};
}

Result<DaemonConnection, std::string> Supervisor::connection_snapshot() {
  auto state = lock_state();
  return credentials(*state);
}

Result<void, std::string> Supervisor::ensure_same_connection(const DaemonConnection& taken) {
  const auto now = connection_snapshot();
  // Compares every field, so a new token, generation or epoch counts as a change even when the URL
  // and pid are the same. Having no connection now counts as a change too.
  if (!now || !(*now == taken)) return fail(std::string(kConnectionChanged));
  return {};
}

std::optional<Health> Supervisor::probe_health(std::string_view base_url) const {
  const auto reply = client_.send(base_url, LoopbackRequest{"GET", "/v1/health", std::nullopt, {}});
  if (!reply || reply->status < 200 || reply->status > 299) return std::nullopt;
  auto health = parse_health(reply->body.view());
  // A 2xx reply is not enough: the body must parse and report itself ok.
  if (!health || !health->ok) return std::nullopt;
  return health;
}

DaemonEndpointInfo Supervisor::connection() {
  DaemonStatus status;
  std::uint64_t epoch = 0;
  {
    // Status and epoch are copied together so that they belong to one moment. The block must end
    // before connection_snapshot, which takes the same lock.
    auto state = lock_state();
    status = state->status;
    epoch = state->credential_epoch;
  }
  std::string base_url =
      status.base_url ? *status.base_url : candidate_base_url(home(), daemon_port_from_environment());
  // A fresh full check, token included, so connected can be false although the copied status says
  // running.
  const bool connected = connection_snapshot().has_value();
  return DaemonEndpointInfo{std::move(base_url), std::move(status.version), epoch, connected};
}

}  // namespace vorn::desktop::daemon
