/*
 * Sends device and profile requests to the account service, one coroutine per request, and folds a
 * reported identity back into the stored session. Each request awaits authorise first and keeps
 * the returned step in its own frame, so the lock lasts until the reply has been handled. An error
 * from one stage ends the request and becomes its result. The profile fetch goes further:
 * check_account compares the accounts, then adopt_reply changes the session, reports the change
 * and writes the file, in that order. The locale change reads its answer but leaves the session
 * alone.
 */
#include "account/account_profile.hpp"

#include <memory>
#include <utility>

#include "api/api_client.hpp"
#include "cloud/wire_text.hpp"
#include "delivery_guard/delivery.hpp"
#include "events/session_manager.hpp"
#include "json/value.hpp"
#include "session/session_errors.hpp"

namespace vorn::desktop::account {
namespace {

namespace asio = boost::asio;
using cloud::CloudError;

// A request step's start: `operations` held, the account-service client, and the
// bearer token: `own` when given, else the session's fresh access token.
struct Authorised {
  // Released when the step is destroyed, so a caller must keep the whole step, not just the client
  // and the token, until its request is done.
  std::shared_ptr<void> held;
  // Borrowed from the manager's parts, so it must not outlive them.
  const cloud::CloudClient* client = nullptr;
  SecretText bearer;
};

// The lock is awaited first, so the client is picked and the token refreshed with it held. An
// `own` token that is present is used as it is, and no refresh is attempted.
asio::awaitable<Result<Authorised, CloudError>> authorise(session::SessionManager& manager,
                                                           std::optional<SecretText> own = std::nullopt) {
  auto locking = manager.operations().lock();
  Authorised step;
  step.held = co_await std::move(locking);
  step.client = manager.parts().cloud_client.get();
  if (!step.client) co_return fail(delivery_guard::internal_error("no account-service client"));
  if (own) {
    step.bearer = std::move(*own);
    co_return step;
  }
  auto refreshing = manager.fresh_access_token(false);
  auto fresh = co_await std::move(refreshing);
  if (!fresh) co_return fail(std::move(fresh).error());
  step.bearer = std::move(fresh->token);
  co_return step;
}

CloudError other_account() {
  return CloudError{"auth.native.unavailable", std::string(session::kNativeRecoveryRequired), 503, std::nullopt};
}

// Under "session state": a native session is the reported account's.
Result<void, CloudError> check_account(session::SessionManager& manager, const cloud::User& user) {
  if (!manager.is_signed_in()) return {};
  if (auto usable = manager.session_usable(); !usable) return fail(std::move(usable).error());
  const auto state = manager.lock_state();
  // A missing session, a session without a native grant and a grant for another id all end in the
  // same error. A manager that is not signed in has already returned success above, without a
  // comparison.
  if (!state->session || !state->session->native ||
      state->session->native->grant.account.id.view() != std::string_view(user.id)) {
    return fail(other_account());
  }
  return {};
}

// With "session state" held: the reported e-mail and id taken into the session.
void adopt_identity(cloud::SessionFile& session, const cloud::User& user) {
  if (session.native) {
    cloud::NativeAccountRef& account = session.native->grant.account;
    // The copy the rule is tested on is wiped when it goes; the replaced e-mail too.
    SecretText candidate(user.email);
    // Both e-mails change or neither does. When the id matches but the rule refuses the reported
    // e-mail, the old pair stays, yet the principal id below can still be updated.
    if (account.id.view() == std::string_view(user.id) && cloud::is_email_address(candidate.view())) {
      account.email = std::move(candidate);
      session.email = user.email;
    }
  } else {
    session.email = user.email;
  }
  if (events::is_canonical_uuid(user.id)) session.principal_user_id = user.id;
}

void adopt_reply(session::SessionManager& manager, const cloud::User& user) {
  // Readers of the principal under the barrier find the identity loaded already.
  (void)manager.load_device_identity_locked();
  const auto barrier = manager.events_barrier()->lock_or_die();
  // Taken before the session changes, because the notification below needs the old principal.
  const events::EventsPrincipal previous = manager.events_principal();
  {
    // The inner block drops the state lock before the notification and the file write, while the
    // barrier stays held to the end. Without a session the function leaves here, so nothing is
    // notified or written.
    auto state = manager.lock_state();
    if (!state->session) return;
    adopt_identity(*state->session, user);
  }
  manager.notify_principal_change(previous, false);
  manager.write_session_file();
}

}  // namespace

std::string form_encode(std::string_view text) {
  std::string out;
  api::append_form_encoded(out, text);
  return out;
}

asio::awaitable<Result<cloud::DeviceListReply, CloudError>> list_devices_with_session(
    session::SessionManager& manager) {
  auto authorising = authorise(manager);
  auto step = co_await std::move(authorising);
  if (!step) co_return fail(std::move(step).error());
  auto listing = cloud::list_devices(*step->client, std::move(step->bearer));
  co_return co_await std::move(listing);
}

asio::awaitable<Result<void, CloudError>> remove_device(session::SessionManager& manager, std::string_view device_id,
                                                        std::optional<SecretText> manage_token) {
  // The id is encoded into an owned path before the first wait, so `device_id` has to stay valid
  // just until the coroutine has started. An id such as "a/b" becomes "a%2Fb" and stays one path
  // segment.
  const std::string path = std::string(cloud::kDevicesPath) + "/" + form_encode(device_id);
  auto authorising = authorise(manager, std::move(manage_token));
  auto step = co_await std::move(authorising);
  if (!step) co_return fail(std::move(step).error());
  auto sending = cloud::cloud_send_json(*step->client, cloud::CloudMethod::Delete, path, std::move(step->bearer));
  auto reply = co_await std::move(sending);
  if (!reply) co_return fail(std::move(reply).error());
  co_return cloud::cloud_send(*reply, path);
}

asio::awaitable<Result<cloud::MeReply, CloudError>> cloud_me_request(session::SessionManager& manager) {
  auto authorising = authorise(manager);
  auto step = co_await std::move(authorising);
  if (!step) co_return fail(std::move(step).error());
  auto fetching = cloud::fetch_me(*step->client, std::move(step->bearer));
  auto me = co_await std::move(fetching);
  if (!me) co_return fail(std::move(me).error());
  // Checked before the adoption, so a reply for another account returns its error without this
  // step changing the session or its file.
  if (auto checked = check_account(manager, me->user); !checked) co_return fail(std::move(checked).error());
  adopt_reply(manager, me->user);
  co_return std::move(*me);
}

asio::awaitable<Result<void, CloudError>> set_locale_request(session::SessionManager& manager,
                                                             std::optional<std::string> locale) {
  auto authorising = authorise(manager);
  auto step = co_await std::move(authorising);
  if (!step) co_return fail(std::move(step).error());
  // No locale is sent as null, whereas an empty text is sent as an empty text.
  json::JsonValue value = locale ? json::JsonValue(std::move(*locale)) : json::JsonValue();
  auto sending = cloud::send_cloud_request(*step->client, cloud::CloudMethod::Patch, std::string(cloud::kMePath),
                                           cloud::CloudBody(json::JsonObjectBuilder().put("locale", std::move(value)).finish()),
                                           std::move(step->bearer));
  auto reply = co_await std::move(sending);
  if (!reply) co_return fail(std::move(reply).error());
  // An answer that cannot be read as a user is reported as a failure, even though the service has
  // already replied to the change.
  auto user = cloud::read_cloud_reply<cloud::User>(*reply, cloud::kMePath);
  if (!user) co_return fail(std::move(user).error());
  co_return Result<void, CloudError>{};
}

}  // namespace vorn::desktop::account
