#pragma once

// The request steps of the device and account profile commands. Each waits for the
// session manager's `operations` (but list_devices given a token of its own, which
// the command runs without it), takes its bearer token, sends its one request and
// releases `operations` before it returns. The caller holds `cycle_lock`.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "cloud/account_records.hpp"
#include "cloud/cloud_error.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"
#include "session/session_manager.hpp"

namespace vorn::desktop::account {

// The application/x-www-form-urlencoded bytes of `text`: ASCII letters, digits, "*",
// "-", "." and "_" kept, a space as "+", every other byte as "%" and two upper-case
// hexadecimal digits.
[[nodiscard]] std::string form_encode(std::string_view text);

// GET "/v1/devices" with the session's fresh access token, under `operations`.
[[nodiscard]] boost::asio::awaitable<Result<cloud::DeviceListReply, cloud::CloudError>> list_devices_with_session(
    session::SessionManager& manager);

// DELETE "/v1/devices/" + the encoded id under `operations`, with `manage_token` as
// the bearer when given, else the session's fresh access token. The reply's body is
// not read.
[[nodiscard]] boost::asio::awaitable<Result<void, cloud::CloudError>> remove_device(
    session::SessionManager& manager, std::string_view device_id, std::optional<SecretText> manage_token);

// GET "/v1/me" under `operations`, then, for a native session, the check that its
// grant is the reported account's ("auth.native.unavailable", 503, when not), and the
// adoption of the reported e-mail and user id into the stored session: a password
// session's e-mail takes the reported text whatever it is; a native session's two
// e-mails change together, only for its own account and an e-mail the rule accepts;
// the principal user id only for a canonical UUID. The session is stored and the
// principal's listener told of a change; the status is not published here.
[[nodiscard]] boost::asio::awaitable<Result<cloud::MeReply, cloud::CloudError>> cloud_me_request(
    session::SessionManager& manager);

// PATCH "/v1/me" with {"locale": the text unchanged, or null} under `operations`;
// the readable `User` it answers is discarded. Nothing local changes.
[[nodiscard]] boost::asio::awaitable<Result<void, cloud::CloudError>> set_locale_request(
    session::SessionManager& manager, std::optional<std::string> locale);

}  // namespace vorn::desktop::account
