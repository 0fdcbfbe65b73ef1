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
  std::optional<SecretText> id = signin_random_uuid();
  auto state = state_.lock_or_die();
  state->make_idle();
  state->running = true;
  state->attempt_id = std::move(id);
  state->status = SigninStatusKind::Finishing;
  return attempt;
}

SigninStatus Signin::cancel(const fw::AppHandle& app) {
  std::uint64_t attempt_left = 0;
  return cancel(app, attempt_left);
}

SigninStatus Signin::cancel(const fw::AppHandle& app, std::uint64_t& attempt_left) {
  const std::filesystem::path folder = session_manager_of(app)->parts().home;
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
    std::filesystem::remove(folder / kSigninFileName, ignored);
    if ((*read)->transaction) abandoned = std::move(**read);
  }
  const SigninStatus reply = status();
  if (abandoned) {
    asio::co_spawn(app.runtime(), cancel_abandoned_transaction(app, std::move(*abandoned)), asio::detached);
  }
  emit_signin_changed(app, reply);
  return reply;
}

}  // namespace vorn::desktop::signin
