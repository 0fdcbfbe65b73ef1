#pragma once

// The account service's replies to the two-factor set-up and confirmation and to
// the sign-up: objects only, every member required and given once, other members
// skipped. The shared secret, its address and the recovery codes are read into
// secret buffers.

#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "json/error.hpp"
#include "json/pull_reader.hpp"

namespace vorn::desktop::cloud {

// The reply of POST "/v1/auth/2fa/setup".
struct TotpSetupReply {
  SecretText secret;
  SecretText otpauth_url;

  [[nodiscard]] static Result<TotpSetupReply, json::RecordParseError> deserialize(json::PullReader& reader);
};

// The reply of POST "/v1/auth/2fa/confirm": the recovery codes in the service's order.
struct TotpConfirmReply {
  bool enabled = false;
  std::vector<SecretText> recovery_codes;

  [[nodiscard]] static Result<TotpConfirmReply, json::RecordParseError> deserialize(json::PullReader& reader);
};

// The reply of POST "/v1/auth/signup".
struct SignupReply {
  std::string user_id;
  bool verify_required = false;

  [[nodiscard]] static Result<SignupReply, json::RecordParseError> deserialize(json::PullReader& reader);
};

}  // namespace vorn::desktop::cloud
