/*
 * Answers the page's device and profile commands by wrapping one account-service request each in a
 * routine and handing it to account_command_frame, which may run it twice. A body reads its
 * arguments, fetches the session manager, builds the routine and turns the outcome into JSON or a
 * cloud failure. Because of the possible second run, routines keep what they captured and make
 * fresh values for anything a request consumes. Whether the page brought its own token decides if
 * that second run can happen.
 */
#include "lib/commands_account.hpp"

#include <optional>
#include <string>
#include <utility>

#include "account/account_profile.hpp"
#include "cloud/account_records.hpp"
#include "common/secret.hpp"
#include "delivery_guard/delivery.hpp"
#include "delivery_guard/required_state.hpp"
#include "lib/account_frame.hpp"
#include "lib/commands_answer.hpp"
#include "lib/commands_shell.hpp"
#include "session/session_manager.hpp"

namespace vorn::desktop {
namespace {

namespace asio = boost::asio;
using cloud::CloudError;

constexpr std::string_view kManageToken = "manageToken";

// The page's own bearer token: any text, the empty one included; null and a missing
// key are none. Held as a secret, copied for each request.
std::shared_ptr<const SecretText> manage_token(const CommandArgs& args) {
  const std::optional<std::string>& token = args.optional_text(kManageToken);
  // A shared pointer lets the std::function holding a routine be copied without duplicating the
  // secret. Presence alone decides: an empty text still gives a non-null pointer and counts as the
  // page's token.
  return token ? std::make_shared<const SecretText>(*token) : nullptr;
}

// Each command keeps the returned shared pointer in its coroutine until the frame is done, which
// meets the frame's condition that the manager outlive the run.
std::shared_ptr<session::SessionManager> manager_of(fw::AppHandle& app, const char* command) {
  return delivery_guard::required(app.state<session::SessionManager>(), command, "SessionManager");
}

template <class Record>
JsonText written(const Record& record) {
  JsonText text;
  record.serialize(text.text);
  return text;
}

asio::awaitable<CommandResult> cloud_devices(fw::AppHandle app, CommandArgs args) {
  const auto token = manage_token(args);
  const auto manager = manager_of(app, "cloud_devices");
  // Checked before a routine is built because the page-token branch dereferences the client
  // directly.
  if (!manager->parts().cloud_client) co_return fail_cloud(delivery_guard::internal_error("no account-service client"));
  AccountRoutine<cloud::DeviceListReply> routine;
  if (token) {
    // The page's token needs no session: `operations` is not taken.
    routine = [manager, token]() { return cloud::list_devices(*manager->parts().cloud_client, SecretText(*token)); };
  } else {
    routine = [manager]() { return account::list_devices_with_session(*manager); };
  }
  // The last argument marks the page's own token. A failure is then final whatever its code, since
  // restoring the daemon session would not change the bearer that is sent.
  auto framing = account_command_frame<cloud::DeviceListReply>(app, *manager, std::move(routine), token != nullptr);
  auto listed = co_await std::move(framing);
  if (!listed) co_return fail_cloud(std::move(listed).error());
  co_return written(*listed);
}

// "", "." and ".." would name the device collection or another resource than one
// device once the path is resolved.
bool names_one_device(std::string_view id) { return id != "" && id != "." && id != ".."; }

asio::awaitable<CommandResult> cloud_remove_device(fw::AppHandle app, CommandArgs args) {
  const std::string& device_id = args.text("deviceId");
  // Refused before the manager is fetched, so a bad id takes no lock and sends nothing.
  if (!names_one_device(device_id)) {
    co_return fail_error(CommandError{"validation_failed", "device_id must name a single device", 400, json::JsonValue()});
  }
  const auto token = manage_token(args);
  const auto manager = manager_of(app, "cloud_remove_device");
  // This lambda is itself a coroutine, so its body reads the captures from the closure. The frame
  // holds that closure in its `routine` parameter until the last run ends; a temporary closure
  // would leave them dangling. The id is captured by copy.
  AccountRoutine<bool> routine = [manager, token, device_id]() -> asio::awaitable<Result<bool, CloudError>> {
    // Built anew on each run, because the call below moves it away. Left empty, it makes the
    // request without a page token.
    std::optional<SecretText> bearer;
    if (token) bearer.emplace(*token);
    auto removing = account::remove_device(*manager, device_id, std::move(bearer));
    auto removed = co_await std::move(removing);
    if (!removed) co_return fail(std::move(removed).error());
    // The value only marks success; the command itself answers null.
    co_return true;
  };
  auto framing = account_command_frame<bool>(app, *manager, std::move(routine), token != nullptr);
  auto removed = co_await std::move(framing);
  if (!removed) co_return fail_cloud(std::move(removed).error());
  co_return json::JsonValue();
}

asio::awaitable<CommandResult> cloud_me(fw::AppHandle app, CommandArgs) {
  const auto manager = manager_of(app, "cloud_me");
  // There is no page token here, so `own_token` is false and a missing daemon session is recovered
  // once.
  AccountRoutine<cloud::MeReply> routine = [manager]() { return account::cloud_me_request(*manager); };
  auto framing = account_command_frame<cloud::MeReply>(app, *manager, std::move(routine), false);
  auto me = co_await std::move(framing);
  if (!me) co_return fail_cloud(std::move(me).error());
  // Reached only with a reply in hand. The frame has finished by now and dropped its hold on
  // `cycle_lock`, so publishing happens outside it.
  session::SessionManager::publish_status(app);
  co_return written(*me);
}

asio::awaitable<CommandResult> cloud_set_locale(fw::AppHandle app, CommandArgs args) {
  std::optional<std::string> locale = args.optional_text("locale");
  const auto manager = manager_of(app, "cloud_set_locale");
  AccountRoutine<bool> routine = [manager, locale]() -> asio::awaitable<Result<bool, CloudError>> {
    // The locale is passed from the capture without being moved, so a second run sends the same
    // value. An absent locale goes on as nullopt.
    auto setting = account::set_locale_request(*manager, locale);
    auto set = co_await std::move(setting);
    if (!set) co_return fail(std::move(set).error());
    co_return true;
  };
  auto framing = account_command_frame<bool>(app, *manager, std::move(routine), false);
  auto set = co_await std::move(framing);
  if (!set) co_return fail_cloud(std::move(set).error());
  co_return json::JsonValue();
}

}  // namespace

void register_account_commands(CommandBodies& bodies, std::shared_ptr<ShellServices> services) {
  // The body captures the shared services and dereferences `app` only when the command runs, so
  // registration may come before the application exists.
  bodies.set("cloud_devices", TaskBody([services](CommandArgs args) {
               return cloud_devices(*services->app, std::move(args));
             }));
  bodies.set("cloud_remove_device", TaskBody([services](CommandArgs args) {
               return cloud_remove_device(*services->app, std::move(args));
             }));
  bodies.set("cloud_me", TaskBody([services](CommandArgs args) { return cloud_me(*services->app, std::move(args)); }));
  bodies.set("cloud_set_locale", TaskBody([services](CommandArgs args) {
               return cloud_set_locale(*services->app, std::move(args));
             }));
}

}  // namespace vorn::desktop
