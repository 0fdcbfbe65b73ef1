/*
 * Asks the account service to cancel one transaction, and asks again for as long as the retry
 * policy grants a delay. The entry coroutine looks up the shared objects and owns them while the
 * loop, which takes them by reference, runs. The loop ends quietly when something the request
 * needs is missing.
 */
#include "signin/abandoned_cancel.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "cloud/wire_text.hpp"
#include "device_identity/identity_check.hpp"
#include "framework/app.hpp"
#include "session/session_manager.hpp"
#include "signin/environment.hpp"
#include "signin/retry.hpp"
#include "signin/signin_state.hpp"
#include "signin/wire_records.hpp"

namespace vorn::desktop::signin {

namespace asio = boost::asio;

asio::awaitable<void> cancel_abandoned_transaction(fw::AppHandle app, SigninFile file) {
  const std::shared_ptr<session::SessionManager> manager = session_manager_of(app);
  const std::shared_ptr<Signin> signin = app.state<Signin>();
  if (!signin) {
    std::fputs("internal error: no sign-in state\n", stderr);
    std::abort();
  }
  // The environment and the manager are held until the loop ends.
  const std::shared_ptr<SigninEnvironment> environment = signin->shared_environment();
  co_await run_signin_retry(*environment, *manager, std::move(file));
}

asio::awaitable<void> run_signin_retry(SigninEnvironment& environment, session::SessionManager& manager,
                                       SigninFile file) {
  if (!file.transaction) co_return;
  const std::optional<SecretText> cancel_id = signin_random_uuid();
  if (!cancel_id) co_return;
  RetryPolicy policy = RetryPolicy::cancel(environment.now_ms());
  while (true) {
    // Counted before the request, so the policy already includes this attempt when it is asked for
    // a delay.
    ++policy.attempt;
    // Checked again on each pass, since the identity may change during the wait. The device id
    // comes from this same context, so the request names the identity that signs it.
    auto context = device::check_identity_for_signin(manager);
    if (!context) co_return;
    std::optional<SecretText> device_id = cloud::validate_base32_id(context->identity.device_id);
    if (!device_id) co_return;
    // The transaction's fields and the cancel id are copied, not moved, because another pass may
    // need them.
    const cloud::NativeCancelRequest target{
        {file.transaction->transaction_id, file.install_id, std::move(*device_id), file.transaction->transaction_code},
        *cancel_id};
    auto cancelled = co_await environment.cancel_transaction(*context, target, false);
    if (cancelled) {
      log_retry_success(policy);
      co_return;
    }
    const auto delay = plain_retry_delay(environment, policy, cancelled.error());
    if (!delay) co_return;
    co_await environment.sleep_ms(static_cast<std::uint64_t>(delay->count()));
  }
}

}  // namespace vorn::desktop::signin
