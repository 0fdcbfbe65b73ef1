#pragma once

// The account-service requests of two-factor sign-in, the password reset and the
// sign-up. Every body that holds a secret is written straight into a secret buffer
// and wiped once sent; nothing of what is sent or received is kept.

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "cloud/account_replies.hpp"
#include "cloud/cloud_error.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"
#include "session/session_manager.hpp"

namespace vorn::desktop::account {

inline constexpr std::string_view kTotpSetupPath = "/v1/auth/2fa/setup";
inline constexpr std::string_view kTotpConfirmPath = "/v1/auth/2fa/confirm";
inline constexpr std::string_view kTotpDisablePath = "/v1/auth/2fa/disable";
inline constexpr std::string_view kForgotPasswordPath = "/v1/auth/password/forgot";
inline constexpr std::string_view kResetPasswordPath = "/v1/auth/password/reset";
inline constexpr std::string_view kSignupPath = "/v1/auth/signup";

// The bodies, compact JSON with members in the order shown. The code, the e-mail
// addresses and the reset code are trimmed of Unicode white space at both ends;
// passwords and the bot-check token are written unchanged.
[[nodiscard]] SecretBytes totp_confirm_body(std::string_view code);                             // {"code"}
[[nodiscard]] SecretBytes totp_disable_body(std::string_view password, std::string_view totp);  // {"password","totp"}
[[nodiscard]] SecretBytes forgot_password_body(std::string_view email);                         // {"email"}
// {"code","email","new_password"}
[[nodiscard]] SecretBytes reset_password_body(std::string_view email, std::string_view code,
                                              std::string_view new_password);

// Each under `operations` with the session's fresh access token as the bearer; a
// failed token is the outcome and nothing is sent. The caller holds `cycle_lock`.
[[nodiscard]] boost::asio::awaitable<Result<cloud::TotpSetupReply, cloud::CloudError>> setup_totp(
    session::SessionManager& manager);
[[nodiscard]] boost::asio::awaitable<Result<cloud::TotpConfirmReply, cloud::CloudError>> confirm_totp(
    session::SessionManager& manager, std::string_view code);
// Success for any 2xx answer; its body is never read.
[[nodiscard]] boost::asio::awaitable<Result<void, cloud::CloudError>> disable_totp(session::SessionManager& manager,
                                                                                  std::string_view password,
                                                                                  std::string_view totp);

// Without any lock of the manager and without a bearer, through its account-service
// client only; success for any 2xx answer, its body never read.
[[nodiscard]] boost::asio::awaitable<Result<void, cloud::CloudError>> forgot_password(
    const session::SessionManager& manager, std::string_view email);
[[nodiscard]] boost::asio::awaitable<Result<void, cloud::CloudError>> reset_password(
    const session::SessionManager& manager, std::string_view email, std::string_view code,
    std::string_view new_password);

// Under `operations` from before this device's registration record is made until
// the answer has been read: {"email","password","turnstile_token","device"} without
// a bearer. A record that cannot be made is the outcome and nothing is sent. No
// session state is touched.
[[nodiscard]] boost::asio::awaitable<Result<cloud::SignupReply, cloud::CloudError>> sign_up(
    session::SessionManager& manager, std::string_view email, std::string_view password,
    std::string_view turnstile_token);

}  // namespace vorn::desktop::account
