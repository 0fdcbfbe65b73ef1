#pragma once

// The values a running sign-in keeps in signin.bin: the account service's
// transaction and the step reached; and the random ids the sign-in sends. Readers
// are strict: a value that fails its rule is wiped and fails the read with "invalid
// native wire value", structural faults fail with the JSON reader's own messages,
// and a failed read wipes every secret text it had read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "json/error.hpp"
#include "json/pull_reader.hpp"

namespace vorn::desktop::signin {

// The sign-in transaction the account service created. Its three secret texts are
// wiped when released; the expiry is the service's text, kept as it came.
struct Transaction {
  SecretText transaction_id;    // lower-case UUID version 4
  SecretText transaction_code;  // 43 characters of unpadded URL-safe base64 of 32 bytes
  SecretText user_code;         // "ABCDE-FGHJK" over the user-code alphabet
  std::string expires_at;

  // Null (none), an object of the four keys (each once, none other) or an array of
  // the four values in field order.
  [[nodiscard]] static Result<std::optional<Transaction>, json::RecordParseError> deserialize(
      json::PullReader& reader);
  // The object form, keys in field order.
  void serialize(SecretBytes& out) const;

  friend bool operator==(const Transaction&, const Transaction&) = default;
};

// Where a sign-in resumes.
enum class SigninStep : std::uint8_t { create, wait, redeem };

// "create", "wait" or "redeem" (case-sensitive), as a string or as an object of that
// one key whose value is null.
[[nodiscard]] Result<SigninStep, json::RecordParseError> deserialize_signin_step(json::PullReader& reader);
[[nodiscard]] std::string_view signin_step_text(SigninStep step);

// A new random lower-case UUID of version 4 (the request, redemption and operation
// ids); none when neither random source gives bytes.
[[nodiscard]] std::optional<SecretText> signin_random_uuid();

}  // namespace vorn::desktop::signin
