#pragma once

// The one message of the session hand-over and the daemon's one reply. The message
// carries the daemon's grant, the device's private keys and its identity; the reply
// says which account the daemon now serves. Both are held in secret buffers only:
// the message from its writing to the end of the attempt, the reply until checked.

#include <optional>
#include <string_view>

#include "cloud/native_daemon_grant.hpp"
#include "cloud/native_records.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"
#include "json/error.hpp"
#include "signin/retry.hpp"

namespace vorn::desktop::device {
struct DeviceContext;
class SessionManager;
}  // namespace vorn::desktop::device

namespace vorn::desktop::signin {

// The first capacity of the message buffer.
inline constexpr std::size_t kHandoverMessageCapacity = 128;

// {"native_grant":<grant>,"device_keys":{"sign_priv":…,"kx_priv":…[,
// "registered_kx_fingerprint":…]},"device":{"device_id":…,"hw_hash":…}}, compact,
// the private keys as padded standard base64 of their 32 bytes. The fingerprint is
// given only when the daemon is to replace its keys. Nothing when the message cannot
// be written (short of memory); every key copy is wiped either way.
[[nodiscard]] std::optional<SecretBytes> write_handover_message(const cloud::NativeGrant& grant,
                                                                const device::DeviceContext& context,
                                                                std::optional<std::string_view> fingerprint);

// The daemon's session after the hand-over. Its texts are wiped when released.
struct PeerSessionState {
  SecretText state;  // compared only with "signed_out"
  std::optional<SecretText> account_id;  // a lower-case UUID version 4
  std::optional<cloud::PeerWorkspace> workspace;
};

// One object (unknown keys skipped) or an array of the values in field order, the
// trailing optional ones may be left out; only white space after it. A failure
// carries the category of where reading stopped ("io" never arises here).
[[nodiscard]] Result<PeerSessionState, json::RecordParseError> read_peer_session_state(std::string_view bytes);

// "syntax", "eof", "data", "io".
[[nodiscard]] std::string_view parse_category_text(json::ParseCategory category);

// The daemon serves the grant's account: it is not signed out, and its account id is
// the grant's, or it names none and its workspace is the grant's.
[[nodiscard]] bool peer_serves_account(const PeerSessionState& peer, const cloud::NativeGrant& grant);

// A key-exchange conflict naming this device's own key-exchange fingerprint becomes
// "device_not_matched"; every other outcome, and any outcome while the identity
// cannot be loaded, is returned as it is.
[[nodiscard]] SigninOutcome classify_kx_conflict(SigninOutcome outcome, device::SessionManager& manager);

}  // namespace vorn::desktop::signin
