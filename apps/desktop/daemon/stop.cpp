/*
 * Ends the daemon child this program spawned, by request where possible and by force otherwise.
 * stop notes the child's pid, base URL and generation, checks that this child answers the health
 * probe, publishes "stopped", sends the shutdown request and polls until the child is no longer
 * tracked; a refusal, a timeout or the program's exit leads to kill_tracked_child. The state lock
 * is released at every wait, so the noted values are compared with the tracked child again
 * afterwards. stop does not take the start gate itself: stop_for_exit and daemon_restart hold it
 * around the call.
 */
#include "daemon/stop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <variant>

#include "daemon/clock.hpp"
#include "daemon/paths/pid_file.hpp"
#include "daemon/secret_http.hpp"
#include "daemon/session_sync.hpp"
#include "daemon/supervisor.hpp"
#include "daemon/token.hpp"
#include "json/reader.hpp"
#include "log/log.hpp"
#include "settings/text.hpp"
#include "framework/strand_task.hpp"

namespace vorn::desktop::daemon {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using asio::ip::tcp;

constexpr std::string_view kShutdownPath = "/v1/daemon/shutdown";
constexpr std::chrono::seconds kRequestLimit{5};
constexpr std::size_t kReplyLimit = 4096;
constexpr std::chrono::seconds kExitWait{25};
constexpr std::chrono::milliseconds kExitPoll{100};
constexpr std::chrono::milliseconds kRestartPause{300};
constexpr std::string_view kChanged = "supervised daemon changed during shutdown; request cancelled";
constexpr std::string_view kStopFailedMessage =
    "The background service could not be stopped. Restart your computer, then try again.";

#ifdef VORN_TEST_HOOKS
// Zero means no fault, and kill_child then reaches the real kill.
std::atomic<int> kill_fault{0};
#endif

Result<void, platform::OsError> kill_child(const platform::ChildProcess& process) {
#ifdef VORN_TEST_HOOKS
  if (const int fault = kill_fault.load(); fault != 0) return std::unexpected(platform::OsError{fault});
#endif
  return process.kill();
}

// The child a stop is about, as it was when the stop began.
struct Noted {
  std::uint32_t pid = 0;
  std::string base_url;
  // Tells this child from a later one even if the system gives the later one the same pid.
  std::uint64_t generation = 0;
};

// With "supervisor state" held: whether the tracked child is still the noted one
// and has not exited (an exit query that fails counts as a change).
bool still_noted(Supervisor& supervisor, SupervisorState& state, const Noted& noted) {
  // With a child tracked, the trust check is exactly that child's check.
  return state.spawn_generation == noted.generation && state.child &&
         supervisor.check_trust(state, noted.base_url, noted.pid).has_value();
}

// POST /v1/daemon/shutdown with the token and no body, written by hand: the one
// request of this form.
SecretBytes shutdown_request_bytes(std::string_view base_url, const SecretBytes& token) {
  // Collected in SecretBytes rather than a plain string because the finished request contains the
  // token.
  SecretBytes out;
  out.append("POST ");
  out.append(kShutdownPath);
  out.append(" HTTP/1.1\r\nHost: ");
  out.append(base_url.substr(std::string_view("http://").size()));
  out.append("\r\nAuthorization: Bearer ");
  out.append(token.view());
  out.append("\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  return out;
}

// The count of an accepted shutdown, or why the reply is not one.
Result<std::uint32_t, std::string> shutdown_count(unsigned status, std::string_view body) {
  // Only 202 counts as accepted; any other status, 200 included, makes the caller fall back to the
  // hard kill.
  if (status != 202) return fail(fmt::format("unexpected status {} from {}", status, kShutdownPath));
  const auto value = json::parse_json_value(text::lossy_utf8(body));
  if (!value) return fail(fmt::format("unreadable {} body: {}", kShutdownPath, value.error().text()));
  const json::JsonValue* stopping = value->is_object() ? value->find("stopping") : nullptr;
  // Covers three cases at once: a body that is not an object, a missing key, and a value that is
  // not an unsigned number.
  if (stopping == nullptr || stopping->as_unsigned() == nullptr) {
    return fail(fmt::format("{} body has no `stopping` count", kShutdownPath));
  }
  return static_cast<std::uint32_t>(*stopping->as_unsigned());
}

// The shutdown request. It advances only under "supervisor state" while the noted
// child is still tracked and alive, and waits (for the connection, for room to
// write, for bytes to read) with the lock released; any change ends it.
asio::awaitable<Result<std::uint32_t, std::string>> request_shutdown(Supervisor& supervisor, Noted noted,
                                                                      fs::path home) {
  const auto origin = parse_base_url(noted.base_url);
  boost::system::error_code ec;
  // make_address parses numeric addresses and resolves no names, so a URL with a host name such as
  // "localhost" ends here as invalid.
  const auto address = origin ? asio::ip::make_address(origin->host, ec) : asio::ip::address();
  if (!origin || ec) co_return fail(std::string("invalid daemon base URL"));

  SecretBytes request;
  {
    // The child is checked and the token read under one hold of the lock, so the token is read for
    // a child known to be the noted one. The block ends before the connect, because the lock may
    // not be held across a suspension.
    auto state = supervisor.lock_state();
    if (!still_noted(supervisor, *state, noted)) co_return fail(std::string(kChanged));
    auto token = read_daemon_token(home);
    if (!token) co_return fail(std::move(token.error()));
    if (!*token) co_return fail(std::string("daemon token missing during shutdown"));
    request = shutdown_request_bytes(noted.base_url, **token);
  }

  tcp::socket socket(co_await asio::this_coro::executor);
  SecretResponseParser parser;
  parser.body_limit(kReplyLimit);
  WipingBuffer buffer;
  try {
    const tcp::endpoint endpoint(address, origin->port);
    co_await socket.async_connect(endpoint, asio::use_awaitable);
    // Without this, write_some and read_some below could block the thread while it holds
    // "supervisor state".
    socket.non_blocking(true);
    std::size_t sent = 0;
    while (sent < request.size()) {
      {
        auto state = supervisor.lock_state();
        if (!still_noted(supervisor, *state, noted)) co_return fail(std::string(kChanged));
        // A write may take only part of the request, so sent moves on by what was accepted; on
        // would_block it adds 0 and the same bytes are offered again after the wait.
        sent += socket.write_some(asio::buffer(request.data() + sent, request.size() - sent), ec);
        if (ec && ec != asio::error::would_block) co_return fail(ec.message());
      }
      // ec can only be would_block here, and the inner block has already released the lock.
      if (ec) co_await socket.async_wait(tcp::socket::wait_write, asio::use_awaitable);
    }
    // The request holds the bearer token and is of no more use once its last byte is sent.
    request.release();

    while (!parser.is_done()) {
      co_await socket.async_wait(tcp::socket::wait_read, asio::use_awaitable);
      // The guard lives to the end of this pass, so each continue or new pass releases it before
      // the next wait. Taking it before the read means that bytes are accepted only while the
      // noted child is still the tracked one.
      auto state = supervisor.lock_state();
      if (!still_noted(supervisor, *state, noted)) co_return fail(std::string(kChanged));
      const std::size_t n = socket.read_some(buffer.prepare(kReplyLimit), ec);
      if (ec == asio::error::would_block) continue;
      // A close by the daemon can be the proper end of a reply that gives no length, and put_eof
      // reports an error if the message was cut off. A close before the first parsed byte is a
      // plain failure and falls through to the return below.
      if (ec == asio::error::eof && parser.got_some()) {
        parser.put_eof(ec);
        if (ec) co_return fail(ec.message());
        break;
      }
      if (ec) co_return fail(ec.message());
      buffer.commit(n);
      // One put may stop after the header although body bytes are already buffered, hence the
      // loop. On need_more the unconsumed bytes stay in the buffer and are joined by the next
      // read.
      while (buffer.size() > 0 && !parser.is_done()) {
        const std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec == http::error::need_more) break;
        if (ec == http::error::body_limit) co_return fail(fmt::format("shutdown response exceeds {} bytes", kReplyLimit));
        if (ec) co_return fail(ec.message());
      }
    }
  } catch (const boost::system::system_error& e) {
    co_return fail(e.code().message());
  }
  // Only the body is moved out; the status code read on the next line stays in the parser's
  // message.
  SecretBytes body = std::move(parser.get().body());
  auto count = shutdown_count(parser.get().result_int(), body.view());
  body.release();
  co_return count;
}

// The request under its time limit, which counts from the token read on, and until
// the program's exit cuts the stop short. Here and below, each awaited task is made
// outside its co_await expression, whose temporaries this compiler may destroy
// twice. Run it on a strand: the request and the limit cancel each other.
asio::awaitable<Result<std::uint32_t, std::string>> bounded_shutdown(Supervisor& supervisor, Noted noted,
                                                                      fs::path home) {
  using namespace asio::experimental::awaitable_operators;
  const std::shared_ptr<Clock> clock = supervision_clock();
  auto request = request_shutdown(supervisor, std::move(noted), std::move(home));
  auto limit = supervisor.stops_cut_short().wait_for(*clock, kRequestLimit);
  auto race = std::move(request) || std::move(limit);
  auto raced = co_await std::move(race);
  // Index 0 means that the request finished first, with a count or with its own error. Otherwise
  // the wait won, and its bool tells the exit signal (true) from the elapsed limit (false).
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  if (std::get<1>(raced)) co_return fail(std::string(kProgramExiting));
  co_return fail(fmt::format("no answer within {}s", kRequestLimit.count()));
}

}  // namespace

#ifdef VORN_TEST_HOOKS
void set_child_kill_fault_for_tests(std::optional<int> error) { kill_fault.store(error.value_or(0)); }
#endif

std::string describe(const StopOutcome& outcome) {
  switch (outcome.kind) {
    case StopOutcome::Kind::not_managed:
      return "NotManaged";
    case StopOutcome::Kind::graceful:
      return fmt::format("Graceful {{ stopping: {} }}", outcome.stopping);
    case StopOutcome::Kind::killed:
      // Shares the return after the switch, so every path through the function yields a text.
      break;
  }
  return "Killed";
}

// Holds "supervisor state" from the exit query to the pid file clean-up, so no other holder of the
// lock sees a half-finished kill. The child is dropped only after wait has reaped it; on each
// earlier return it stays tracked and the status is left as it was.
void Supervisor::kill_tracked_child() {
  auto state = lock_state();
  if (!state->child) return;
  platform::ChildProcess& process = state->child->process;
  // Copied now because process refers into state->child and is gone after the reset, while the pid
  // is still needed for the clean-up.
  const auto pid = static_cast<std::uint32_t>(process.pid());
  // Three answers are possible: the query failed, still running, or exited. A failed query gives
  // no ground for sending a kill, so the first case gives up.
  const auto exited = process.exited();
  if (!exited) {
    log::warn(kLogTarget, "cannot establish vornd child state; refusing kill: {}", exited.error().message());
    return;
  }
  if (!*exited) {
    const auto killed = kill_child(process);
    // A failed kill is passed on as the wait's error without waiting, since waiting for a child
    // that was not killed could last indefinitely. The one check below then covers both failures.
    const auto waited = killed ? process.wait() : Result<int, platform::OsError>(std::unexpected(killed.error()));
    if (!waited) {
      log::warn(kLogTarget, "kill vornd (pid {}): {}", pid, waited.error().message());
      return;
    }
    log::info(kLogTarget, "hard-killed managed vornd (pid {})", pid);
  } else {
    (void)process.wait();  // reaps the exited child at once
  }
  state->child.reset();
  // store_status rather than publish_status: the lock is already held here, and the credential
  // epoch still moves on.
  state->store_status(trail_, bare_status(DaemonState::stopped));
  paths::clean_pid_file_after_exit(home(), pid);
}

asio::awaitable<StopOutcome> Supervisor::stop(SupervisionApp app) {
  Noted noted;
  {
    auto state = lock_state();
    // The default outcome is not_managed, so an adopted daemon, which has no tracked child, is
    // left alone.
    if (!state->child) co_return StopOutcome{};
    // Copied out because the lock is released before the probe, and the child may be replaced
    // while it runs.
    noted = Noted{static_cast<std::uint32_t>(state->child->process.pid()), state->child->base_url,
                  state->spawn_generation};
  }
  auto probe = probe_health_blocking(app.blocking, noted.base_url);
  const auto health = co_await std::move(probe);
  // The token should go only to the noted child: the health reply must name its pid, and
  // status_from_health must accept that pid and URL against the child tracked at this moment.
  const bool live = health && health->pid == noted.pid &&
                    status_from_health(noted.base_url, *health).state == DaemonState::running;
  log::info(kLogTarget, "stopping the supervised vornd (pid {})", noted.pid);
  // Every connection taken before this point is stale from now on, and the monitor
  // takes the exit that follows as a requested one.
  publish_status(bare_status(DaemonState::stopped));

  // Starts out as a failure, so a child that did not pass the live check goes straight to the hard
  // kill without being sent a request.
  Result<std::uint32_t, std::string> accepted = fail(std::string("daemon endpoint is not the live supervised child"));
  if (live) {
    log::info(kLogTarget, "asking vornd (pid {}) to shut down gracefully", noted.pid);
    auto strand = asio::make_strand(app.tasks);
    auto request = fw::await_on_strand(strand, bounded_shutdown(*this, noted, home()));
    accepted = co_await std::move(request);
  }
  if (!accepted) {
    log::warn(kLogTarget, "graceful shutdown request failed ({}); falling back to a hard kill", accepted.error());
    // Returns Killed even when the child could not be killed and stays tracked; a caller that
    // needs to know must look at the state, as daemon_restart does.
    kill_tracked_child();
    co_return StopOutcome{StopOutcome::Kind::killed};
  }

  log::info(kLogTarget, "vornd accepted the shutdown, stopping {} profile(s)", *accepted);
  const std::shared_ptr<Clock> clock = supervision_clock();
  // Fixed once, before the loop, so the polls share one limit: 25 s at 100 ms a pause is at most
  // about 250 looks.
  const auto deadline = clock->now() + kExitWait;
  bool cut_short = false;
  while (true) {
    {
      auto state = lock_state();
      // The exit is not queried here: the loop waits for the child to be untracked or replaced by
      // one with another pid. This test comes before the two that kill, so a child that went
      // during the last pause still counts as graceful.
      if (!state->child || static_cast<std::uint32_t>(state->child->process.pid()) != noted.pid) {
        log::info(kLogTarget, "vornd (pid {}) exited after the graceful shutdown", noted.pid);
        co_return StopOutcome{StopOutcome::Kind::graceful, *accepted};
      }
    }
    if (cut_short) {
      log::warn(kLogTarget, "vornd (pid {}) still running after the shutdown request; hard kill: {}", noted.pid,
                kProgramExiting);
      kill_tracked_child();
      co_return StopOutcome{StopOutcome::Kind::killed};
    }
    if (clock->now() >= deadline) {
      log::warn(kLogTarget, "vornd (pid {}) still running {}s after the shutdown request; hard kill", noted.pid,
                kExitWait.count());
      kill_tracked_child();
      co_return StopOutcome{StopOutcome::Kind::killed};
    }
    // Gives true as soon as the exit signal comes, without waiting out the pause. The next pass
    // then looks at the child once more before it kills.
    auto pause = stops_cut_short_.wait_for(*clock, kExitPoll);
    cut_short = co_await std::move(pause);
  }
}

asio::awaitable<StopOutcome> Supervisor::stop_for_exit(SupervisionApp app) {
  auto locking = start_gate_.lock();
  // The gate is held until the stop has ended, which keeps a start or restart from running in
  // between.
  const auto gate = co_await std::move(locking);
  auto stopping = stop(std::move(app));
  co_return co_await std::move(stopping);
}

asio::awaitable<DaemonStatus> daemon_restart(SupervisionApp app) {
  // An owning pointer, so the supervisor outlives every suspension below.
  const std::shared_ptr<Supervisor> supervisor = app.supervisor();
  DaemonStatus result;
  {
    // One hold of the gate spans both the stop and the start, so no other start can slip in
    // between them. The gate is released at the end of this block, before the session sync.
    auto locking = supervisor->start_gate().lock();
    const auto gate = co_await std::move(locking);
    auto stopping = supervisor->stop(app);
    (void)co_await std::move(stopping);
    // Asks the state and not the outcome, which reads Killed even for a child that survived. The
    // guard is a temporary that ends with the condition, so publish_status below can take the lock
    // again.
    if (supervisor->lock_state()->child) {
      log::warn(kLogTarget, "the supervised vornd could not be stopped; restart refused");
      result = supervisor->publish_status(failed_status("daemon.stop_failed", std::string(kStopFailedMessage)));
    } else {
      const std::shared_ptr<Clock> clock = supervision_clock();
      auto pause = clock->sleep(kRestartPause);
      co_await std::move(pause);
      auto starting = supervisor->start(app);
      result = co_await std::move(starting);
    }
  }
  // Runs after a refused restart too, with the failed status as its input.
  auto syncing = sync_session_to_daemon(app, result);
  co_await std::move(syncing);
  co_return result;
}

}  // namespace vorn::desktop::daemon
