/*
 * Reads and writes the stored session record and the native session nested inside it. On reading,
 * a key's position in its table picks the switch case that fills the field, so table, switch and
 * optional mask must change together. An error in the native part fails the whole read. The
 * writers do not use the tables: they spell out the same keys in the same order by hand. The field
 * functions at the end write a key and value without a comma, so inside an object the caller calls
 * member() first.
 */
#include "cloud/session_file.hpp"

#include <array>
#include <utility>

#include "cloud/record_io.hpp"
#include "cloud/wire_fields.hpp"
#include "cloud/wire_text.hpp"

namespace vorn::desktop::cloud {
namespace {

using namespace detail;

constexpr std::array<std::string_view, 8> kNativeKeys = {
    "fence", "pair", "target", "original_workspace", "grant", "publication_pending", "rotation", "revocation"};
// Bit i stands for kNativeKeys[i]: 6 is rotation and 7 is revocation, together 0xC0. The other six
// keys must be present, and a key inserted before these two means moving the bits.
constexpr std::uint32_t kNativeOptional = 1u << 6 | 1u << 7;

// The optional mask below follows this table's size: fifteen keys give 0x7FFF, less bits 0, 3 and
// 7 is 0x7F76. An appended key is therefore optional without further change, but needs its own
// case in the reader, whose default takes every position after 13 as the handover. A key inserted
// before position 7 would shift a required key off its bit.
constexpr std::array<std::string_view, 15> kSessionKeys = {"v",
                                                           "native",
                                                           "email",
                                                           "refresh",
                                                           "access",
                                                           "access_exp",
                                                           "workspace",
                                                           "signed_in_at",
                                                           "daemon_refresh",
                                                           "suspended_at",
                                                           "workspace_rebind_pending",
                                                           "workspace_switch_pending",
                                                           "principal_user_id",
                                                           "principal_pending",
                                                           "handover"};
// All but v, refresh and signed_in_at.
constexpr std::uint32_t kSessionOptional = ((1u << kSessionKeys.size()) - 1) & ~(1u << 0 | 1u << 3 | 1u << 7);

// Null leaves `out` none.
bool read_optional_secret(json::PullReader& r, std::optional<SecretText>& out) {
  // The token goes straight into the SecretText inside `out`, with no plain string in between.
  return r.null() || (!r.failed() && r.read_string(out.emplace()));
}

// emplace() sets 0 before the number is read, so after a failed read `out` may hold a value; only
// the returned flag tells success.
bool read_optional_integer(json::PullReader& r, std::optional<std::int64_t>& out) {
  return r.null() || (!r.failed() && r.read_signed(out.emplace()));
}

void write_optional_text(ObjectWriter& w, std::string_view key, std::optional<std::string_view> text) {
  if (text) {
    w.text(key, *text);
  } else {
    // raw() writes the bare JSON null; text() would quote it into a four-letter string.
    w.raw(key, "null");
  }
}

void write_flag(ObjectWriter& w, std::string_view key, bool flag) { w.raw(key, flag ? "true" : "false"); }

// The view borrows from `text`, which must outlive it unchanged. An empty text still counts as
// present and is written as "", not null.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

std::optional<std::string_view> view_of(const std::optional<SecretText>& text) {
  return text ? std::optional<std::string_view>(text->view()) : std::nullopt;
}

}  // namespace

// Success holding none means the value was null; a malformed object is an error and never reads as
// none.
Result<std::optional<NativeShellSession>, ReadError> NativeShellSession::deserialize(json::PullReader& r) {
  return read_nullable<NativeShellSession>(r, [&r](NativeShellSession& s) {
    return read_strict(r, "struct NativeShellSession", kNativeKeys, kNativeOptional, [&](std::size_t i) {
      switch (i) {
        case 0: return nested(r, NativeAuthFence::deserialize, s.fence);
        case 1: return nested(r, ShellPairKey::deserialize, s.pair);
        case 2: return nested(r, NativeTargetDevice::deserialize, s.target);
        // serialize() writes this text unchecked, so whoever sets it must keep to the form
        // required here, or the record cannot be read back.
        case 3: return read_wire_text(r, is_uuid_v4, s.original_workspace);
        case 4: return nested(r, NativeGrant::deserialize, s.grant);
        case 5: return r.read_bool(s.publication_pending);
        case 6: return nested(r, NativeRotation::deserialize, s.rotation);
        default: return nested(r, NativeRevocation::deserialize, s.revocation);
      }
    });
  });
}

void NativeShellSession::serialize(SecretBytes& out) const {
  ObjectWriter w(out);
  fence.serialize(w.key("fence"));
  pair.serialize(w.key("pair"));
  // member() writes only the separator because the helper writes the key itself; key() here would
  // put it out twice.
  write_target_device_field(w.member(), "target", target);
  w.text("original_workspace", original_workspace);
  grant.serialize(w.key("grant"));
  write_flag(w, "publication_pending", publication_pending);
  write_optional_field(w.member(), "rotation", rotation);
  write_revocation_field(w.member(), revocation);
}

Result<SessionFile, ReadError> SessionFile::deserialize(std::string_view text) {
  json::PullReader r(text);
  SessionFile s;
  const bool ok = read_lenient(r, "struct SessionFile", kSessionKeys, kSessionOptional, [&](std::size_t i) {
    switch (i) {
      case 0: return r.read_u8(s.v);
      case 1: return nested(r, NativeShellSession::deserialize, s.native);
      case 2: return read_optional_text(r, s.email);
      case 3: return r.read_string(s.refresh);
      case 4: return read_optional_secret(r, s.access);
      case 5: return read_optional_integer(r, s.access_exp);
      case 6: return nested(r, WorkspaceRef::deserialize, s.workspace);
      case 7: return read_text(r, s.signed_in_at);
      case 8: return read_optional_secret(r, s.daemon_refresh);
      case 9: return read_optional_text(r, s.suspended_at);
      case 10: return r.read_bool(s.workspace_rebind_pending);
      case 11: return r.read_bool(s.workspace_switch_pending);
      case 12: return read_optional_text(r, s.principal_user_id);
      case 13: return r.read_bool(s.principal_pending);
      default: return nested(r, Handover::deserialize, s.handover);
    }
  });
  // end() is asked only after a good read, so an earlier error is the one reported. The record is
  // moved out only on success; otherwise it is destroyed on return.
  return finish(r, ok && r.end(), std::move(s));
}

SecretBytes SessionFile::serialize() const {
  SecretBytes out;
  {
    // The inner block ends the writer before `out` is returned, since its destructor appends the
    // closing brace.
    ObjectWriter w(out);
    serialize_version_field(w.member(), v);
    // Without a native part the key is left out, as with handover below, and reads back as none.
    // The other optional values are written as null.
    if (native) native->serialize(w.key("native"));
    write_optional_text(w, "email", view_of(email));
    w.text("refresh", refresh);
    write_optional_text(w, "access", view_of(access));
    // The temporary string lives until the end of this statement, long enough for raw() to copy
    // its digits unquoted.
    w.raw("access_exp", access_exp ? std::to_string(*access_exp) : "null");
    serialize_workspace_field(w.member(), workspace);
    w.text("signed_in_at", signed_in_at);
    write_optional_text(w, "daemon_refresh", view_of(daemon_refresh));
    write_optional_text(w, "suspended_at", view_of(suspended_at));
    write_flag(w, "workspace_rebind_pending", workspace_rebind_pending);
    write_flag(w, "workspace_switch_pending", workspace_switch_pending);
    write_optional_text(w, "principal_user_id", view_of(principal_user_id));
    write_flag(w, "principal_pending", principal_pending);
    if (handover) write_handover_field(w.member(), handover);
  }
  return out;
}

void serialize_version_field(SecretBytes& out, std::uint8_t v) {
  ObjectWriter::quote(out, "v");
  out.push_back(':');
  // std::to_string widens the byte to an int, so 2 is written as the digit 2 and not as the
  // character with code 2.
  out.append(std::string_view(std::to_string(v)));
}

void serialize_workspace_field(SecretBytes& out, const std::optional<WorkspaceRef>& workspace) {
  write_optional_field(out, "workspace", workspace);
}

}  // namespace vorn::desktop::cloud
