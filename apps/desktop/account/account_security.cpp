/*
 * Builds and sends the two-factor, password-reset and sign-up requests. The two-factor calls go
 * through with_session_token, which takes the lock, obtains a bearer and then invokes the sender;
 * those that expect a record reach it by way of post_for_reply, which also parses the answer. The
 * password-reset pair needs neither lock nor bearer. Sign-up takes the lock itself, because it
 * needs the device registration but no token.
 */
#include "account/account_security.hpp"

#include <optional>
#include <type_traits>
#include <string>
#include <utility>

#include "cloud/cloud_client.hpp"
#include "cloud/device_registration.hpp"
#include "cloud/record_io.hpp"
#include "session/key_conflict.hpp"
#include "settings/text.hpp"

namespace vorn::desktop::account {
namespace {

namespace asio = boost::asio;
using cloud::CloudError;
using cloud::detail::ObjectWriter;
using text::trim_white_space;

const cloud::CloudClient& client_of(const session::SessionManager& manager) { return *manager.parts().cloud_client; }

// `send` given the session's fresh access token, under `operations`; a failed token
// is the outcome and `send` is not called.
template <class Send>
auto with_session_token(session::SessionManager& manager, Send send)
    -> std::invoke_result_t<Send&, SecretText> {
  // `held` and `send` both live in this coroutine's frame until the awaited request ends, so the
  // lock and whatever the sender captured by value last as long as the request. The return type is
  // the sender's own awaitable, which lets a token failure and a request failure share one result
  // type.
  auto locking = manager.operations().lock();
  const auto held = co_await std::move(locking);
  auto refreshing = manager.fresh_access_token(false);
  auto fresh = co_await std::move(refreshing);
  if (!fresh) co_return fail(std::move(fresh).error());
  // Called once: the senders in use here move their body out, so a second call would find it
  // already moved from.
  auto sending = send(std::move(fresh->token));
  co_return co_await std::move(sending);
}

// `path` is a view that is used again after the reply arrives, so it must point at lasting text.
// The callers pass the header's constants.
template <class Reply>
asio::awaitable<Result<Reply, CloudError>> post_for_reply(session::SessionManager& manager, std::string_view path,
                                                          cloud::CloudBody body) {
  // `body` is captured by reference because this frame outlives the awaited call; it is moved into
  // the request once the token is ready.
  auto sending = with_session_token(manager, [&client = client_of(manager), path, &body](SecretText bearer) {
    return cloud::send_cloud_request(client, cloud::CloudMethod::Post, std::string(path), std::move(body),
                                     std::move(bearer));
  });
  auto reply = co_await std::move(sending);
  if (!reply) co_return fail(std::move(reply).error());
  co_return cloud::read_cloud_reply<Reply>(*reply, path);
}

}  // namespace

SecretBytes totp_confirm_body(std::string_view code) {
  SecretBytes body;
  {
    // The inner block ends the writer before `body` is returned, so whatever its destructor adds
    // is already in the buffer. No other call finishes the object, which makes the block necessary
    // here and in the other builders.
    ObjectWriter w(body);
    // A typed code such as " 123 456 " goes out as "123 456", since white space inside it stays.
    w.text("code", trim_white_space(code));
  }
  return body;
}

SecretBytes totp_disable_body(std::string_view password, std::string_view totp) {
  SecretBytes body;
  {
    ObjectWriter w(body);
    // Not trimmed like the code, because spaces at the ends of a password can be part of it.
    w.text("password", password);
    w.text("totp", trim_white_space(totp));
  }
  return body;
}

SecretBytes forgot_password_body(std::string_view email) {
  SecretBytes body;
  {
    ObjectWriter w(body);
    w.text("email", trim_white_space(email));
  }
  return body;
}

SecretBytes reset_password_body(std::string_view email, std::string_view code, std::string_view new_password) {
  SecretBytes body;
  {
    ObjectWriter w(body);
    w.text("code", trim_white_space(code));
    w.text("email", trim_white_space(email));
    w.text("new_password", new_password);
  }
  return body;
}

asio::awaitable<Result<cloud::TotpSetupReply, CloudError>> setup_totp(session::SessionManager& manager) {
  // Posts an empty JSON object, not an empty body.
  return post_for_reply<cloud::TotpSetupReply>(manager, kTotpSetupPath, json::JsonValue(json::JsonObject()));
}

asio::awaitable<Result<cloud::TotpConfirmReply, CloudError>> confirm_totp(session::SessionManager& manager,
                                                                          std::string_view code) {
  // A plain function, not a coroutine: the body is built during the call, so `code` need not
  // outlive it, while `manager` must last until the awaitable has finished.
  return post_for_reply<cloud::TotpConfirmReply>(manager, kTotpConfirmPath, totp_confirm_body(code));
}

asio::awaitable<Result<void, CloudError>> disable_totp(session::SessionManager& manager, std::string_view password,
                                                      std::string_view totp) {
  // The lambda owns the body, since this function returns before the request runs and has no frame
  // to keep it in. It is mutable so that the body can be moved out.
  return with_session_token(manager, [&client = client_of(manager), body = totp_disable_body(password, totp)](
                                         SecretText bearer) mutable {
    return cloud::cloud_json_call(client, std::string(kTotpDisablePath), std::move(body), std::move(bearer));
  });
}

asio::awaitable<Result<void, CloudError>> forgot_password(const session::SessionManager& manager,
                                                         std::string_view email) {
  // The e-mail is encoded before the awaitable is returned, so the view is read during this call
  // alone.
  return cloud::cloud_json_call(client_of(manager), std::string(kForgotPasswordPath), forgot_password_body(email),
                                std::nullopt);
}

asio::awaitable<Result<void, CloudError>> reset_password(const session::SessionManager& manager,
                                                        std::string_view email, std::string_view code,
                                                        std::string_view new_password) {
  return cloud::cloud_json_call(client_of(manager), std::string(kResetPasswordPath),
                                reset_password_body(email, code, new_password), std::nullopt);
}

asio::awaitable<Result<cloud::SignupReply, CloudError>> sign_up(session::SessionManager& manager,
                                                                std::string_view email, std::string_view password,
                                                                std::string_view turnstile_token) {
  auto locking = manager.operations().lock();
  const auto held = co_await std::move(locking);
  auto registration = session::build_device_registration(manager);
  if (!registration) co_return fail(std::move(registration).error());
  SecretBytes body;
  {
    ObjectWriter w(body);
    // This function is a coroutine, so these views are read after the wait for the lock. Unlike
    // with the plain functions above, the caller must keep all three texts alive until then.
    w.text("email", trim_white_space(email));
    w.text("password", password);
    w.text("turnstile_token", turnstile_token);
    // The record is written as the value of "device" inside the object still open, so this has to
    // come before the writer's block ends.
    cloud::serialize_device_registration(*registration, w.key("device"));
  }
  auto sending = cloud::send_cloud_request(client_of(manager), cloud::CloudMethod::Post, std::string(kSignupPath),
                                           std::move(body), std::nullopt);
  auto reply = co_await std::move(sending);
  if (!reply) co_return fail(std::move(reply).error());
  co_return cloud::read_cloud_reply<cloud::SignupReply>(*reply, kSignupPath);
}

}  // namespace vorn::desktop::account
