/*
 * Reads and writes the native-auth records as JSON, checking the form of most texts as they are
 * read. Each object reader passes a key table and a callback to read_strict or read_object; the
 * callback gets the index of the key found and picks the field and its check by it, so tables and
 * callbacks must keep the same order. Records that may be absent are read as optionals, with null
 * giving an empty one. Writers go through ObjectWriter and do not check the forms again.
 */
#include "cloud/native_records.hpp"

#include <cstdint>
#include <utility>

#include "cloud/record_io.hpp"
#include "cloud/wire_fields.hpp"
#include "cloud/wire_text.hpp"

namespace vorn::desktop::cloud {
namespace {

using namespace detail;

// The position of a key is its case number in NativeGrant::deserialize, from 0 for grant_id to 10
// for refresh_expires_at. A key put in the middle shifts every later case.
constexpr std::array<std::string_view, 11> kGrantKeys = {
    "grant_id", "audience", "account", "workspace", "install_id", "device_id",
    "sign_pub", "access",   "refresh", "access_expires_at", "refresh_expires_at"};
constexpr std::array<std::string_view, 2> kAccountKeys = {"id", "email"};
constexpr std::array<std::string_view, 2> kWorkspaceKeys = {"id", "name"};
constexpr std::array<std::string_view, 2> kFenceKeys = {"install_id", "authority_epoch"};
// ShellPairKey uses this table for reading and for writing, so both of its field arrays must
// follow this order.
constexpr std::array<std::string_view, 6> kPairKeys = {"transaction_id", "redemption_id",  "install_id",
                                                       "commit_id",      "shell_grant_id", "daemon_grant_id"};
constexpr std::array<std::string_view, 2> kHandoverKeys = {"op_id", "grant"};
// Reading matches a text against this table and writing indexes it by the enumerator's value, so
// the order must be that of NativeAudience.
constexpr std::array<std::string_view, 2> kAudienceTexts = {"vorn-shell", "vorn-daemon"};
// The same holds here for NativePlatform; write_device does the indexing.
constexpr std::array<std::string_view, 2> kPlatformTexts = {"windows", "linux"};

void write_account(SecretBytes& out, const NativeAccountRef& account) {
  ObjectWriter w(out);
  w.text("id", account.id);
  w.text("email", account.email);
}

void write_workspace(SecretBytes& out, const NativeWorkspaceRef& workspace) {
  ObjectWriter w(out);
  w.text("id", workspace.id);
  w.text("name", workspace.name);
}

void write_device(SecretBytes& out, const NativeTargetDevice& d) {
  // The values are matched by position and nearly all are string views, so the compiler would not
  // notice two of them swapped.
  write_device_fields(out, {d.device_id.view(), d.sign_pub.view(), d.kx_pub.view(), d.hw_hash.view(),
                            kPlatformTexts[static_cast<std::size_t>(d.platform)], d.app_version.view(), d.kx_guard});
}

}  // namespace

Result<NativeAudience, ReadError> deserialize_audience(json::PullReader& reader) {
  return read_enumeration<NativeAudience>(reader, kAudienceTexts);
}

Result<NativePlatform, ReadError> deserialize_platform(json::PullReader& reader) {
  return read_enumeration<NativePlatform>(reader, kPlatformTexts);
}

// Gives the index that the switch in NativeTargetDevice::deserialize works by; that reader passes
// this function as its key matcher.
Result<std::size_t> match_target_device_field(std::string_view key) { return match_key(kTargetDeviceKeys, key); }

Result<NativeAccountRef, ReadError> NativeAccountRef::deserialize(json::PullReader& r) {
  NativeAccountRef a;
  // A text that fails its form check makes the callback return false, which fails the read of the
  // whole record.
  const bool ok = read_strict(r, "struct NativeAccountRef", kAccountKeys, 0, [&](std::size_t i) {
    return i == 0 ? read_wire_text(r, is_uuid_v4, a.id) : read_wire_text(r, is_email_address, a.email);
  });
  return finish(r, ok, std::move(a));
}

Result<NativeWorkspaceRef, ReadError> NativeWorkspaceRef::deserialize(json::PullReader& r) {
  NativeWorkspaceRef w;
  const bool ok = read_strict(r, "struct NativeWorkspaceRef", kWorkspaceKeys, 0, [&](std::size_t i) {
    return i == 0 ? read_wire_text(r, is_uuid_v4, w.id) : read_wire_text(r, is_display_name, w.name);
  });
  return finish(r, ok, std::move(w));
}

Result<NativeGrant, ReadError> NativeGrant::deserialize(json::PullReader& r) {
  NativeGrant g;
  // The mask 0 makes no key optional: a grant without its workspace, for instance, does not read.
  const bool ok = read_strict(r, "struct NativeGrant", kGrantKeys, 0, [&](std::size_t i) {
    switch (i) {
      case 0: return read_wire_text(r, is_uuid_v4, g.grant_id);
      case 1: return nested(r, deserialize_audience, g.audience);
      case 2: return nested(r, NativeAccountRef::deserialize, g.account);
      case 3: return nested(r, NativeWorkspaceRef::deserialize, g.workspace);
      case 4: return read_wire_text(r, is_uuid_v4, g.install_id);
      case 5: return read_wire_text(r, is_base32_id, g.device_id);
      case 6: return read_wire_text(r, is_key44, g.sign_pub);
      case 7: return read_wire_text(r, is_token_text, g.access);
      case 8: return read_wire_text(r, is_secret43, g.refresh);
      case 9: return read_wire_text(r, is_utc_timestamp, g.access_expires_at);
      // This stands for index 10 alone. A key added to the table needs its own case, or its value
      // would land in refresh_expires_at.
      default: return read_wire_text(r, is_utc_timestamp, g.refresh_expires_at);
    }
  });
  return finish(r, ok, std::move(g));
}

// Writes the members under the names and in the order of kGrantKeys. The names are spelled out
// again here, so a renamed key must change in both places or deserialize will refuse what this
// writes.
void NativeGrant::serialize(SecretBytes& out) const {
  ObjectWriter w(out);
  w.text("grant_id", grant_id);
  // write_audience_field writes the member's name itself, so it is given w.member() where the
  // nested objects below use w.key() with a name.
  write_audience_field(w.member(), audience);
  write_account(w.key("account"), account);
  write_workspace(w.key("workspace"), workspace);
  w.text("install_id", install_id);
  w.text("device_id", device_id);
  w.text("sign_pub", sign_pub);
  w.text("access", access);
  w.text("refresh", refresh);
  w.text("access_expires_at", access_expires_at);
  w.text("refresh_expires_at", refresh_expires_at);
}

Result<std::optional<NativeGrant>, ReadError> read_optional_grant(json::PullReader& reader) {
  if (reader.null()) return std::optional<NativeGrant>();
  // null() also returns false when the read failed, so the failure is reported here before a grant
  // is attempted.
  if (reader.failed()) return fail(reader.error());
  auto grant = NativeGrant::deserialize(reader);
  if (!grant) return fail(std::move(grant).error());
  return std::optional<NativeGrant>(std::move(*grant));
}

Result<NativeTargetDevice, ReadError> NativeTargetDevice::deserialize(json::PullReader& r) {
  NativeTargetDevice d;
  // Bit 6 of the mask stands for kx_guard, the one key that may be missing; the field then keeps
  // its initial value.
  const bool ok = read_object(r, "struct NativeTargetDevice", kTargetDeviceKeys, 1u << 6, false,
                              match_target_device_field, [&](std::size_t i) {
                                switch (i) {
                                  case 0: return read_wire_text(r, is_base32_id, d.device_id);
                                  case 1: return read_wire_text(r, is_key44, d.sign_pub);
                                  case 2: return read_wire_text(r, is_key44, d.kx_pub);
                                  case 3: return read_wire_text(r, is_hex64, d.hw_hash);
                                  case 4: return nested(r, deserialize_platform, d.platform);
                                  case 5: return read_wire_text(r, is_printable_text, d.app_version);
                                  default: return r.read_bool(d.kx_guard);
                                }
                              });
  return finish(r, ok, std::move(d));
}

Result<NativeAuthFence, ReadError> NativeAuthFence::deserialize(json::PullReader& r) {
  NativeAuthFence f;
  const bool ok = read_strict(r, "struct NativeAuthFence", kFenceKeys, 0, [&](std::size_t i) {
    // Both members are UUIDs, so one check serves and the index only chooses where the text goes.
    return read_wire_text(r, is_uuid_v4, i == 0 ? f.install_id : f.authority_epoch);
  });
  return finish(r, ok, std::move(f));
}

void NativeAuthFence::serialize(SecretBytes& out) const {
  ObjectWriter w(out);
  w.text("install_id", install_id);
  w.text("authority_epoch", authority_epoch);
}

Result<ShellPairKey, ReadError> ShellPairKey::deserialize(json::PullReader& r) {
  ShellPairKey p;
  // The pointers lead into p, so p may be moved out only after read_strict has returned.
  std::array<SecretText*, 6> fields = {&p.transaction_id, &p.redemption_id,  &p.install_id,
                                       &p.commit_id,      &p.shell_grant_id, &p.daemon_grant_id};
  const bool ok = read_strict(r, "struct ShellPairKey", kPairKeys, 0,
                              [&](std::size_t i) { return read_wire_text(r, is_uuid_v4, *fields[i]); });
  return finish(r, ok, std::move(p));
}

void ShellPairKey::serialize(SecretBytes& out) const {
  ObjectWriter w(out);
  // The order must match kPairKeys. A swap would write one id under another's name, and as all six
  // are UUIDs the form check on reading would not notice.
  const std::array<const SecretText*, 6> fields = {&transaction_id, &redemption_id,  &install_id,
                                                   &commit_id,      &shell_grant_id, &daemon_grant_id};
  for (std::size_t i = 0; i < fields.size(); ++i) w.text(kPairKeys[i], *fields[i]);
}

Result<std::optional<WorkspaceRef>, ReadError> WorkspaceRef::deserialize(json::PullReader& r) {
  if (r.null()) return std::optional<WorkspaceRef>();
  WorkspaceRef w;
  // Bit 1 makes name optional. Unlike NativeWorkspaceRef, the texts are taken as they come, with
  // no check that id is a UUID or name a display name.
  const bool ok = read_object(
      r, "struct WorkspaceRef", kWorkspaceKeys, 1u << 1, true,
      [](std::string_view key) { return match_key(kWorkspaceKeys, key); },
      [&](std::size_t i) {
        SecretText text;
        // A null name is accepted and left unset, just like a missing one. The index is tested
        // first, so a null id is not let through here but goes on to read_string.
        if (i == 1 && r.null()) return true;
        if (!r.read_string(text)) return false;
        (i == 0 ? w.id : w.name.emplace()) = std::string(text.view());
        return true;
      });
  if (!ok) return fail(r.error());
  return std::optional<WorkspaceRef>(std::move(w));
}

void WorkspaceRef::serialize(SecretBytes& out) const {
  ObjectWriter w(out);
  w.text("id", id);
  if (name) {
    w.text("name", *name);
  } else {
    // An unset name is written as an explicit null, so a record read without a name comes out
    // again with "name":null.
    w.raw("name", "null");
  }
}

Result<std::optional<Handover>, ReadError> Handover::deserialize(json::PullReader& r) {
  if (r.null()) return std::optional<Handover>();
  Handover h;
  // The grant may be missing or null, and both leave h.grant empty; op_id is required.
  const bool ok = read_strict(r, "struct Handover", kHandoverKeys, 1u << 1, [&](std::size_t i) {
    return i == 0 ? read_wire_text(r, is_uuid_v4, h.op_id) : nested(r, read_optional_grant, h.grant);
  });
  if (!ok) return fail(r.error());
  return std::optional<Handover>(std::move(h));
}

void Handover::serialize(SecretBytes& out) const {
  ObjectWriter w(out);
  w.text("op_id", op_id);
  // An empty grant is left out altogether, unlike the name of WorkspaceRef. A hand-over read with
  // a null grant is therefore written without that key.
  if (grant) grant->serialize(w.key("grant"));
}

// Writes name, colon and value, as in "audience":"vorn-daemon", but no comma. The caller has to
// prepare the place in the object, as NativeGrant::serialize does with w.member().
void write_audience_field(SecretBytes& out, NativeAudience audience) {
  ObjectWriter::quote(out, "audience");
  out.push_back(':');
  ObjectWriter::quote(out, kAudienceTexts[static_cast<std::size_t>(audience)]);
}

// Adds no comma either, so the caller must have prepared the place for the member. The caller also
// chooses the key, and the device follows as a nested object.
void write_target_device_field(SecretBytes& out, std::string_view key, const NativeTargetDevice& device) {
  ObjectWriter::quote(out, key);
  out.push_back(':');
  write_device(out, device);
}

void write_handover_field(SecretBytes& out, const std::optional<Handover>& handover) {
  write_optional_field(out, "handover", handover);
}

}  // namespace vorn::desktop::cloud
