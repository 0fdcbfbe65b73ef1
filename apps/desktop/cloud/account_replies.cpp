/*
 * Reads three account replies by the same route: read_lenient matches members against a key array
 * and calls back with the key's index, and the callback reads the value into the field for that
 * index. The mask is 0 throughout, so no key may be missing.
 */
#include "cloud/account_replies.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "cloud/record_io.hpp"

namespace vorn::desktop::cloud {
namespace {

// The order fixes the indexes the callbacks test, so swapping these two would put each text in the
// other's field.
constexpr std::array<std::string_view, 2> kSetupKeys = {"secret", "otpauth_url"};
constexpr std::array<std::string_view, 2> kConfirmKeys = {"enabled", "recovery_codes"};
constexpr std::array<std::string_view, 2> kSignupKeys = {"user_id", "verify_required"};

}  // namespace

Result<TotpSetupReply, json::RecordParseError> TotpSetupReply::deserialize(json::PullReader& r) {
  TotpSetupReply reply;
  const bool ok = detail::read_lenient(r, "struct TotpSetupReply", kSetupKeys, 0, [&](std::size_t i) {
    // Both fields are SecretText, so one read_string call serves either; index 0 is "secret".
    return r.read_string(i == 0 ? reply.secret : reply.otpauth_url);
  });
  return detail::finish(r, ok, std::move(reply));
}

Result<TotpConfirmReply, json::RecordParseError> TotpConfirmReply::deserialize(json::PullReader& r) {
  TotpConfirmReply reply;
  const bool ok = detail::read_lenient(r, "struct TotpConfirmReply", kConfirmKeys, 0, [&](std::size_t i) {
    if (i == 0) return r.read_bool(reply.enabled);
    // Each code is read directly into its own SecretText element, and one bad code fails the whole
    // reply.
    return detail::read_array(r, "a sequence", reply.recovery_codes,
                              [&](SecretText& code) { return r.read_string(code); });
  });
  return detail::finish(r, ok, std::move(reply));
}

Result<SignupReply, json::RecordParseError> SignupReply::deserialize(json::PullReader& r) {
  SignupReply reply;
  const bool ok = detail::read_lenient(r, "struct SignupReply", kSignupKeys, 0, [&](std::size_t i) {
    if (i == 0) return detail::read_text(r, reply.user_id);
    return r.read_bool(reply.verify_required);
  });
  return detail::finish(r, ok, std::move(reply));
}

}  // namespace vorn::desktop::cloud
