/*
 * Builds the JSON message that gives the daemon its grant and this device's private keys, then
 * decodes and judges the daemon's answer. The message is written straight into a secret buffer;
 * the answer is first parsed into a PeerSessionState and then compared with the grant that was
 * sent. classify_kx_conflict is separate from that exchange and refines the outcome of a
 * key-exchange conflict.
 */
#include "signin/handover_message.hpp"

#include <array>
#include <new>
#include <string>
#include <utility>

#include "cloud/record_io.hpp"
#include "cloud/wire_fields.hpp"
#include "device/device_keys.hpp"
#include "device/device_keys_file.hpp"
#include "device_identity/identity_check.hpp"
#include "json/pull_object.hpp"
#include "json/pull_reader.hpp"

namespace vorn::desktop::signin {
namespace {

using cloud::detail::ObjectWriter;

// The position of a name is the field number read_peer_field switches on, so the order here and
// the cases there must change together.
constexpr std::array<std::string_view, 3> kPeerKeys = {"state", "account_id", "workspace"};
constexpr std::string_view kPeerWhat = "struct PeerSessionState";

// Padded standard base64 of a 32-byte copy of `secret`; the copy is wiped here.
SecretText key_text(const SecretBytes& secret) {
  // The minimum keeps a shorter secret from being read past its end; a 64-byte one would give its
  // first 32 bytes.
  SecretBytes copy(secret.bytes().first(std::min<std::size_t>(secret.size(), 32)));
  return device::base64_padded_secret(copy.bytes());
}

bool read_optional_account(json::PullReader& r, std::optional<SecretText>& out) {
  if (r.null()) return true;
  // A false from null() can mean another value or a broken reader, so the failure is ruled out
  // before a string is read. A JSON null leaves `out` empty.
  if (r.failed()) return false;
  auto id = cloud::deserialize_checked_wire_string(r);
  if (!id) return false;
  out = std::move(*id);
  return true;
}

bool read_peer_field(json::PullReader& r, std::size_t field, PeerSessionState& peer) {
  switch (field) {
    case 0:
      return r.read_string(peer.state);
    case 1:
      return read_optional_account(r, peer.account_id);
    default: {
      auto workspace = cloud::PeerWorkspace::deserialize(r);
      if (!workspace) return false;
      peer.workspace = std::move(*workspace);
      return true;
    }
  }
}

}  // namespace

std::optional<SecretBytes> write_handover_message(const cloud::NativeGrant& grant,
                                                  const device::DeviceContext& context,
                                                  std::optional<std::string_view> fingerprint) {
  // Both texts are secret buffers: wiped when they go, also when a write throws.
  const SecretText sign_priv = key_text(context.keys.seed());
  const SecretText kx_priv = key_text(context.keys.kx_secret());
  SecretBytes out;
  try {
    // Reserved up front so the buffer need not grow, and move the keys to new storage, while the
    // message stays within this capacity.
    out.reserve(kHandoverMessageCapacity);
    ObjectWriter message(out);
    grant.serialize(message.key("native_grant"));
    {
      // The inner scope ends this writer before the next key goes into the same buffer.
      ObjectWriter keys(message.key("device_keys"));
      keys.text("sign_priv", sign_priv);
      keys.text("kx_priv", kx_priv);
      if (fingerprint) keys.text("registered_kx_fingerprint", *fingerprint);
    }
    // Destroyed before `message`, and both before `out` is returned, so the nested object ends
    // before the outer one.
    ObjectWriter device(message.key("device"));
    device.text("device_id", context.identity.device_id);
    device.text("hw_hash", context.identity.hw_hash);
  } catch (const std::bad_alloc&) {
    return std::nullopt;  // the partial buffer goes wiped, unsent
  }
  return out;
}

Result<PeerSessionState, json::RecordParseError> read_peer_session_state(std::string_view bytes) {
  json::PullReader r(bytes);
  PeerSessionState peer;
  const auto read = [&](std::size_t field) { return read_peer_field(r, field, peer); };
  bool ok = false;
  // The answer may be an array in the order of kPeerKeys or an object with those names; both fill
  // `peer` through the same reader.
  if (r.peek() == '[') {
    ok = json::read_tuple(r, kPeerWhat, kPeerKeys.size(), 1, read);
  } else {
    ok = json::read_object(r, kPeerWhat, kPeerKeys, 0b110, true,
                           [](std::string_view key) { return cloud::detail::match_key(kPeerKeys, key); }, read);
  }
  // Bytes left over after the value make the whole answer a failure.
  if (!ok || !r.end()) return fail(r.error());
  return peer;
}

std::string_view parse_category_text(json::ParseCategory category) {
  switch (category) {
    case json::ParseCategory::Eof:
      return "eof";
    case json::ParseCategory::Data:
      return "data";
    case json::ParseCategory::Io:
      return "io";
    case json::ParseCategory::Syntax:
      break;
  }
  return "syntax";
}

// A signed-out state fails whatever ids come with it. An account id, when present, decides alone,
// so a matching workspace cannot make up for a different account; the workspace counts only
// without one, and with neither the answer is no.
bool peer_serves_account(const PeerSessionState& peer, const cloud::NativeGrant& grant) {
  if (peer.state.view() == "signed_out") return false;
  if (peer.account_id) return *peer.account_id == grant.account.id;
  return peer.workspace && peer.workspace->id == grant.workspace.id;
}

SigninOutcome classify_kx_conflict(SigninOutcome outcome, device::SessionManager& manager) {
  // Points into the by-value `outcome`, so the change below is part of what is returned.
  auto* conflict = std::get_if<KeyExchangeConflict>(&outcome);
  if (!conflict || !conflict->registered_kx_fingerprint) return outcome;
  const auto identity = device::ensure_device_identity(manager);
  if (!identity) return outcome;
  const auto own = device::kx_fingerprint(identity->get().keys);
  // A registered fingerprint equal to this device's own turns the problem into DeviceNotMatched;
  // one that differs, or cannot be compared, leaves the outcome as it came.
  if (own && *own == *conflict->registered_kx_fingerprint) conflict->problem = SigninProblem::DeviceNotMatched;
  return outcome;
}

}  // namespace vorn::desktop::signin
