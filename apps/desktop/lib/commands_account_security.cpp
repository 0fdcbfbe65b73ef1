/*
 * Answers the page's two-factor, password and signup commands. The two-factor ones act for the
 * signed-in user and go through account_command_frame, with its lock and single recovery; the
 * others send one request directly. Outcomes meet in answered or answered_null, which turn an
 * error into a cloud failure and a reply into JSON. Replies carrying secrets are written into a
 * buffer sized beforehand. Arguments are passed on as views, so each body must own its CommandArgs
 * until its request has finished.
 */
#include "lib/commands_account_security.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "account/account_security.hpp"
#include "delivery_guard/required_state.hpp"
#include "json/text.hpp"
#include "lib/account_frame.hpp"
#include "lib/commands_answer.hpp"
#include "lib/commands_shell.hpp"
#include "session/session_manager.hpp"

namespace vorn::desktop {
namespace {

namespace asio = boost::asio;
using cloud::CloudError;

// The shared pointer stays in the calling coroutine, which lets the routines below capture the
// manager by plain reference.
std::shared_ptr<session::SessionManager> manager_of(fw::AppHandle& app, const char* command) {
  return delivery_guard::required(app.state<session::SessionManager>(), command, "SessionManager");
}

// Room for every text escaped, so the answer's buffer never moves and leaves a copy.
std::string answer_buffer(std::size_t texts) {
  std::string out;
  out.reserve(64 + 6 * texts);
  return out;
}

// Takes the reply by value, so the secrets it holds are destroyed when the answer has been
// written.
JsonText setup_answer(cloud::TotpSetupReply reply) {
  std::string out = answer_buffer(reply.secret.size() + reply.otpauth_url.size());
  out += R"({"secret":)";
  json::append_quoted(out, reply.secret.view());
  out += R"(,"otpauth_url":)";
  json::append_quoted(out, reply.otpauth_url.view());
  out += '}';
  // Moved, not copied, so the text with the secret is not duplicated on its way out.
  return JsonText{std::move(out)};
}

JsonText confirm_answer(cloud::TotpConfirmReply reply) {
  std::size_t texts = 0;
  // The extra one per code reserves six more bytes, enough for its two quotes and comma. Ten codes
  // of 8 bytes count as 90 and reserve 604; no codes at all still leaves room for the empty array.
  for (const SecretText& code : reply.recovery_codes) texts += code.size() + 1;
  std::string out = answer_buffer(texts);
  out += reply.enabled ? R"({"enabled":true,"recovery_codes":[)" : R"({"enabled":false,"recovery_codes":[)";
  for (std::size_t i = 0; i < reply.recovery_codes.size(); ++i) {
    if (i > 0) out += ',';
    json::append_quoted(out, reply.recovery_codes[i].view());
  }
  out += "]}";
  return JsonText{std::move(out)};
}

// No SecretText is involved, so the ordinary writer serves, without a buffer sized in advance.
JsonText signup_answer(const cloud::SignupReply& reply) {
  OrderedObjectWriter out;
  out.put("user_id", json::JsonValue(reply.user_id));
  out.put("verify_required", json::JsonValue(reply.verify_required));
  return out.finish();
}

// `answer` runs only on success and receives the reply by move, so no second copy of its secrets
// stays behind in the outcome.
template <class Reply, class Answer>
CommandResult answered(Result<Reply, CloudError> outcome, Answer answer) {
  if (!outcome) return fail_cloud(std::move(outcome).error());
  return answer(std::move(*outcome));
}

// A void success has nothing to serialize, so the page gets JSON null.
CommandResult answered_null(Result<void, CloudError> outcome) {
  if (!outcome) return fail_cloud(std::move(outcome).error());
  return json::JsonValue();
}

asio::awaitable<CommandResult> totp_setup(fw::AppHandle app, CommandArgs) {
  const auto manager = manager_of(app, "cloud_totp_setup");
  auto running = account_command_frame<cloud::TotpSetupReply>(
      app, *manager, [&manager = *manager] { return account::setup_totp(manager); }, false);
  co_return answered(co_await std::move(running), setup_answer);
}

asio::awaitable<CommandResult> totp_confirm(fw::AppHandle app, CommandArgs args) {
  const auto manager = manager_of(app, "cloud_totp_confirm");
  // The view points into `args`, a by-value parameter that lives in this coroutine's frame. It
  // stays valid across the await and for a second run of the routine; taking `args` by reference
  // would break that.
  const std::string_view code = args.text("code");
  auto running = account_command_frame<cloud::TotpConfirmReply>(
      app, *manager, [&manager = *manager, code] { return account::confirm_totp(manager, code); }, false);
  co_return answered(co_await std::move(running), confirm_answer);
}

asio::awaitable<CommandResult> totp_disable(fw::AppHandle app, CommandArgs args) {
  const auto manager = manager_of(app, "cloud_totp_disable");
  const std::string_view password = args.text("password");
  const std::string_view totp = args.text("totp");
  // With `void` as the reply type the frame's result carries only success or an error, which is
  // what answered_null takes.
  auto running = account_command_frame<void>(
      app, *manager, [&manager = *manager, password, totp] { return account::disable_totp(manager, password, totp); },
      false);
  co_return answered_null(co_await std::move(running));
}

// Does not enter the account frame: no `cycle_lock` is taken here, and a failure is reported
// without recovery or a second try. The same holds for reset_password and signup.
asio::awaitable<CommandResult> forgot_password(fw::AppHandle app, CommandArgs args) {
  const auto manager = manager_of(app, "cloud_forgot_password");
  auto sending = account::forgot_password(*manager, args.text("email"));
  co_return answered_null(co_await std::move(sending));
}

asio::awaitable<CommandResult> reset_password(fw::AppHandle app, CommandArgs args) {
  const auto manager = manager_of(app, "cloud_reset_password");
  auto sending = account::reset_password(*manager, args.text("email"), args.text("code"), args.text("newPassword"));
  co_return answered_null(co_await std::move(sending));
}

asio::awaitable<CommandResult> signup(fw::AppHandle app, CommandArgs args) {
  const auto manager = manager_of(app, "cloud_signup");
  auto sending = account::sign_up(*manager, args.text("email"), args.text("password"), args.text("turnstileToken"));
  // The signup reply is reduced to the two fields signup_answer writes; anything else in it does
  // not reach the page.
  co_return answered(co_await std::move(sending), signup_answer);
}

using Body = asio::awaitable<CommandResult> (*)(fw::AppHandle, CommandArgs);

}  // namespace

void register_account_security_commands(CommandBodies& bodies, std::shared_ptr<ShellServices> services) {
  // Pairs each command name with a plain function pointer, so one wrapper serves them all. The
  // pointer and the shared services are captured by value, because the loop's table is gone when a
  // command runs. Supporting another command takes a body of type Body and a row here.
  for (const auto& [name, body] : {std::pair<std::string_view, Body>{"cloud_totp_setup", totp_setup},
                                   {"cloud_totp_confirm", totp_confirm},
                                   {"cloud_totp_disable", totp_disable},
                                   {"cloud_forgot_password", forgot_password},
                                   {"cloud_reset_password", reset_password},
                                   {"cloud_signup", signup}}) {
    bodies.set(name, TaskBody([services, body](CommandArgs args) { return body(*services->app, std::move(args)); }));
  }
}

}  // namespace vorn::desktop
