/*
 * Reads and writes the JSON form of a sign-in transaction and of the step names. Reading takes
 * null, an array or an object, while writing produces the object form. The index of a key in the
 * key table ties the reading together: it is the array position, the result of the key match and
 * the case of the field reader.
 */
#include "signin/wire_records.hpp"

#include <array>
#include <utility>

#include "cloud/native_proof.hpp"
#include "cloud/record_io.hpp"
#include "cloud/wire_fields.hpp"
#include "cloud/wire_text.hpp"
#include "json/pull_object.hpp"

namespace vorn::desktop::signin {
namespace {

using cloud::detail::nested;

constexpr std::string_view kTransactionWhat = "struct Transaction";
constexpr std::array<std::string_view, 4> kTransactionKeys = {"transaction_id", "transaction_code", "user_code",
                                                              "expires_at"};
// Bit 2 stands for `user_code`, index 2 in the table above; if the keys are reordered, this shift
// and the field reader's cases must follow.
constexpr std::uint32_t kOwnColonUserCode = 1u << 2;
// The order must match the enumerators of `SigninStep`, since name and value are converted by
// position.
constexpr std::array<std::string_view, 3> kStepNames = {"create", "wait", "redeem"};

// Field i of a transaction; in the object form the user code's reader takes the ":".
bool read_transaction_field(json::PullReader& r, Transaction& t, std::size_t i, bool object_form) {
  switch (i) {
    case 0: return nested(r, cloud::deserialize_checked_wire_string, t.transaction_id);
    case 1: return nested(r, cloud::deserialize_key32_b64url, t.transaction_code);
    case 2:
      // Array elements have no ":", so the text is read and checked directly.
      if (object_form) return nested(r, cloud::read_user_code_value, t.user_code);
      return cloud::read_wire_text(r, cloud::is_user_code, t.user_code);
    default: return cloud::detail::read_text(r, t.expires_at);
  }
}

}  // namespace

Result<std::optional<Transaction>, json::RecordParseError> Transaction::deserialize(json::PullReader& r) {
  if (r.null()) return std::optional<Transaction>();
  // `null()` also returns false when the reader has failed, so that is ruled out before the first
  // character is looked at.
  if (r.failed()) return fail(r.error());
  Transaction t;
  // Only "[" selects the array form; anything else goes to the object reader, which rejects what
  // is no object. A fourth array element and the key "expires_at" both arrive as index 3.
  const bool ok =
      r.peek() == '['
          ? json::read_tuple(r, kTransactionWhat, kTransactionKeys.size(), kTransactionKeys.size(),
                             [&](std::size_t i) { return read_transaction_field(r, t, i, false); })
          : json::read_object(
                r, kTransactionWhat, kTransactionKeys, 0, false,
                [](std::string_view key) { return cloud::detail::match_key(kTransactionKeys, key); },
                [&](std::size_t i) { return read_transaction_field(r, t, i, true); }, kOwnColonUserCode);
  if (!ok) return fail(r.error());  // `t` goes with its texts wiped
  return std::optional<Transaction>(std::move(t));
}

// Writes the code in clear into `out`, so the buffer must be treated as secret.
void Transaction::serialize(SecretBytes& out) const {
  cloud::detail::ObjectWriter w(out);
  w.text("transaction_id", transaction_id);
  w.text("transaction_code", transaction_code);
  w.text("user_code", user_code);
  w.text("expires_at", expires_at);
}

Result<SigninStep, json::RecordParseError> deserialize_signin_step(json::PullReader& r) {
  // Set by a successful read only: "wait" gives 1, the second step.
  std::size_t index = 0;
  if (!r.read_unit_variant(kStepNames, index)) return fail(r.error());
  return static_cast<SigninStep>(index);
}

// The index is not checked, so `step` must be one of the three named values.
std::string_view signin_step_text(SigninStep step) { return kStepNames[static_cast<std::size_t>(step)]; }

// Empty when no id could be made, which callers must handle; the admission then ends the attempt.
std::optional<SecretText> signin_random_uuid() { return cloud::native_random_uuid(); }

}  // namespace vorn::desktop::signin
