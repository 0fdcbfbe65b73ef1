/*
 * Moves the sign-in state between idle and finishing as attempts begin, resume or are cancelled.
 * State fields change under the lock, while random ids, file access and the change event stay
 * outside it. Beginning and resuming hand back the attempt number for the task to run with.
 * Cancelling resets the state before it starts the request to the account service.
 */
#include "signin/signin_state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "framework/app.hpp"
#include "session/session_manager.hpp"
#include "signin/abandoned_cancel.hpp"
#include "signin/signin_file.hpp"
#include "signin/wire_records.hpp"

namespace vorn::desktop::signin {

namespace asio = boost::asio;

std::uint64_t Signin::begin_attempt() {
  const std::uint64_t attempt = next_attempt();
  // A failed random source leaves the id empty; the attempt still starts.
  std::optional<SecretText> id = signin_random_uuid();
  auto state = state_.lock_or_die();
  state->make_idle();
  state->running = true;
  state->attempt_id = std::move(id);
  state->status = SigninStatusKind::Finishing;
  return attempt;
}

// A pending hand-over with a loaded session keeps a signed-in or failed state as it is, with its
// attempt id. An idle state starts afresh from a hand-over or a resumable file. A failed state
// with only a resumable file matches neither, so nothing is returned.
std::optional<SigninTaskArgs> Signin::resume_attempt(bool pending_handover, bool session_loaded,
                                                    bool resumable_file) {
  std::optional<SecretText> id;
  bool keep = false;
  {
    auto state = state_.lock_or_die();
    if (state->running) return std::nullopt;
    const SigninStatusKind status = state->status;
    keep = pending_handover && session_loaded &&
           (status == SigninStatusKind::SignedIn || status == SigninStatusKind::Failed);
    const bool fresh = status == SigninStatusKind::Idle && (pending_handover || resumable_file);
    if (!keep && !fresh) return std::nullopt;
  }
  // The random source is asked outside the lock; a state changed meanwhile is
  // checked again below.
  if (!keep) id = signin_random_uuid();
  std::uint64_t attempt = 0;
  {
    auto state = state_.lock_or_die();
    // If two callers pass the first check, the later one finds `running` set here and gives up, so
    // one task starts.
    if (state->running) return std::nullopt;
    attempt = ++state->attempt;
    state->running = true;
    if (!keep) {
      state->make_idle();
      state->attempt_id = std::move(id);
      state->status = SigninStatusKind::Finishing;
    }
  }
  attempt_changed_.notify_all();
  return SigninTaskArgs{attempt, false, keep};
}

SigninStatus Signin::cancel(const fw::AppHandle& app) {
  std::uint64_t attempt_left = 0;
  return cancel(app, attempt_left);
}

SigninStatus Signin::cancel(const fw::AppHandle& app, std::uint64_t& attempt_left) {
  const std::filesystem::path folder = session_manager_of(app)->parts().home;
  // Read before the file is removed below, because the cancel request needs the transaction stored
  // in it.
  SigninFileRead read = read_signin_file(folder);
  attempt_left = next_attempt();
  {
    auto state = state_.lock_or_die();
    state->running = false;
    state->make_idle();
  }
  // An unreadable file stays; a read one goes, and its transaction is cancelled.
  std::optional<SigninFile> abandoned;
  if (read && *read) {
    std::error_code ignored;
    // The error-code form does not throw on a failed removal, so the reply and the event still
    // follow.
    std::filesystem::remove(folder / kSigninFileName, ignored);
    if ((*read)->transaction) abandoned = std::move(**read);
  }
  // Taken once, so the caller and the listeners get the same status.
  const SigninStatus reply = status();
  if (abandoned) {
    asio::co_spawn(app.runtime(), cancel_abandoned_transaction(app, std::move(*abandoned)), asio::detached);
  }
  emit_signin_changed(app, reply);
  return reply;
}

}  // namespace vorn::desktop::signin
