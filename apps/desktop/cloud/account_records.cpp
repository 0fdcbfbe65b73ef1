/*
 * Converts account records between JSON and structs and runs the requests whose replies carry
 * them. A reader gives read_lenient its key array and a bit mask of the keys that may be missing;
 * the callback receives a key's index and reads the value into the matching field, passing nested
 * records to their own deserialize. Writers append to the caller's string, nested records
 * included. The request coroutines return a failed send's error unchanged and otherwise let
 * read_cloud_reply turn the reply into the expected record.
 */
#include "cloud/account_records.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "cloud/record_io.hpp"
#include "json/text.hpp"
#include "json/value.hpp"

namespace vorn::desktop::cloud {
namespace {

// Required keys first, in the order their absence is reported.
constexpr std::array<std::string_view, 2> kListKeys = {"devices", "max_devices"};
// Positions matter: the index of a key here is the case number in the reader's switch and the bit
// number in the optional mask, so reordering or inserting a key means changing all three.
constexpr std::array<std::string_view, 5> kPlanKeys = {"id", "name", "profiles", "seats", "features"};
// Bit 4 stands for index 4, "features"; the four keys before it have no bit and are required.
constexpr std::uint32_t kPlanOptional = 1u << 4;
constexpr std::array<std::string_view, 10> kWorkspaceKeys = {
    "id", "name", "role", "status", "plan", "seats", "seats_extra", "period_end", "grace_until", "created_at"};
// 0x3FC is binary 11 1111 1100, so bits 2 to 9 are set, one for each key from "role" to
// "created_at". A key added at the end needs bit 10 as well if it may be missing.
constexpr std::uint32_t kWorkspaceOptional = 0x3FCu;  // all but id and name
constexpr std::array<std::string_view, 7> kUserKeys = {"id",         "email",         "email_verified", "totp_enabled",
                                                       "created_at", "last_login_at", "locale"};
constexpr std::uint32_t kUserOptional = (1u << 5) | (1u << 6);
// Declared order; the two defaulted fields may be missing.
constexpr std::array<std::string_view, 4> kMeKeys = {"user", "workspaces", "device", "recovery_codes_left"};
// Bits 1 and 3 are "workspaces" and "recovery_codes_left"; when either is missing, the field keeps
// the value its struct initialises it with.
constexpr std::uint32_t kMeOptional = (1u << 1) | (1u << 3);
constexpr std::array<std::string_view, 2> kSwitchKeys = {"access", "workspace"};

// A JSON null succeeds and leaves `out` as it was, which is empty in a fresh record. The failed()
// test separates "not null" from a reader already in error, so no number is read after a failure.
// If read_signed itself fails, `out` is already engaged, so the caller must drop the record on
// false.
bool read_optional_signed(json::PullReader& r, std::optional<std::int64_t>& out) {
  return r.null() || (!r.failed() && r.read_signed(out.emplace()));
}

// Writes a JSON array from any type with a serialize(std::string&) method: no records give [], two
// give [a,b] with the comma placed before every element but the first.
template <class T>
void append_records(std::string& out, const std::vector<T>& records) {
  out += '[';
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i != 0) out += ',';
    records[i].serialize(out);
  }
  out += ']';
}

// Shared body of the authorised GET requests. `path` is a view that is read again after the
// suspension, and `client` is held by reference, so both the characters and the client must
// outlive the request; kMePath meets this as a compile-time constant.
template <class Record>
boost::asio::awaitable<Result<Record, CloudError>> get_record(const CloudClient& client, std::string_view path,
                                                              SecretText bearer) {
  auto sending = cloud_send_json(client, CloudMethod::Get, std::string(path), std::move(bearer));
  auto reply = co_await std::move(sending);
  if (!reply) co_return fail(std::move(reply).error());
  co_return read_cloud_reply<Record>(*reply, path);
}

}  // namespace

Result<DeviceListReply, json::RecordParseError> DeviceListReply::deserialize(json::PullReader& r) {
  DeviceListReply reply;
  const bool ok = detail::read_lenient(r, "struct DeviceListReply", kListKeys, 0, [&](std::size_t i) {
    // The index follows kListKeys, not the order in the document, so a reply that puts
    // "max_devices" first still arrives here with i == 1.
    if (i == 1) return r.read_signed(reply.max_devices);
    return detail::read_array(r, "a sequence", reply.devices, [&](AccountDevice& device) {
      return detail::nested(r, AccountDevice::deserialize, device);
    });
  });
  return detail::finish(r, ok, std::move(reply));
}

void DeviceListReply::serialize(std::string& out) const {
  detail::PlainWriter w(out);
  append_records(w.key("devices"), devices);
  w.integer("max_devices", max_devices);
}

Result<Plan, json::RecordParseError> Plan::deserialize(json::PullReader& r) {
  Plan plan;
  const bool ok = detail::read_lenient(r, "struct Plan", kPlanKeys, kPlanOptional, [&](std::size_t i) {
    switch (i) {
      case 0: return detail::read_text(r, plan.id);
      case 1: return detail::read_text(r, plan.name);
      case 2: return r.read_signed(plan.profiles);
      case 3: return r.read_signed(plan.seats);
      default:
        return detail::read_array(r, "a sequence", plan.features,
                                  [&](std::string& feature) { return detail::read_text(r, feature); });
    }
  });
  return detail::finish(r, ok, std::move(plan));
}

void Plan::serialize(std::string& out) const {
  detail::PlainWriter w(out);
  w.text("id", id).text("name", name).integer("profiles", profiles).integer("seats", seats);
  // key() hands back the output string with the member name already written, so the array must be
  // appended in full before `w` is used again.
  std::string& list = w.key("features");
  list += '[';
  for (std::size_t i = 0; i < features.size(); ++i) {
    if (i != 0) list += ',';
    // Feature names come from the service as free text, so each is quoted through append_quoted
    // rather than added raw.
    json::append_quoted(list, features[i]);
  }
  list += ']';
}

Result<Workspace, json::RecordParseError> Workspace::deserialize(json::PullReader& r) {
  Workspace w;
  // Indexed like kWorkspaceKeys, so that the six optional texts share the default branch below.
  // The null slots 0, 1, 4, 5 and 6 are the keys with their own case; removing one of those cases
  // would dereference a null pointer.
  std::array<std::optional<std::string>*, 10> texts = {nullptr,          nullptr,       &w.role,        &w.status,
                                                       nullptr,          nullptr,       nullptr,        &w.period_end,
                                                       &w.grace_until,   &w.created_at};
  const bool ok = detail::read_lenient(r, "struct Workspace", kWorkspaceKeys, kWorkspaceOptional, [&](std::size_t i) {
    switch (i) {
      case 0: return detail::read_text(r, w.id);
      case 1: return detail::read_text(r, w.name);
      case 4: {
        // Two levels of presence: the outer one tells whether the read succeeded, the inner one
        // whether a plan was given. A null plan therefore passes the test and leaves w.plan empty,
        // while a malformed plan refuses the whole workspace.
        auto plan = detail::read_nullable<Plan>(r, [&](Plan& out) { return detail::nested(r, Plan::deserialize, out); });
        if (!plan) return false;
        w.plan = std::move(*plan);
        return true;
      }
      case 5: return read_optional_signed(r, w.seats);
      case 6: return read_optional_signed(r, w.seats_extra);
      default: return detail::read_optional_text(r, *texts[i]);
    }
  });
  return detail::finish(r, ok, std::move(w));
}

void Workspace::serialize(std::string& out) const {
  detail::PlainWriter w(out);
  w.text("id", id).text("name", name).optional_text("role", role).optional_text("status", status);
  // Exactly one value has to follow the key, so an absent plan is written as a literal null
  // instead of being left out.
  std::string& value = w.key("plan");
  if (plan) {
    plan->serialize(value);
  } else {
    value += "null";
  }
  w.optional_integer("seats", seats)
      .optional_integer("seats_extra", seats_extra)
      .optional_text("period_end", period_end)
      .optional_text("grace_until", grace_until)
      .optional_text("created_at", created_at);
}

Result<User, json::RecordParseError> User::deserialize(json::PullReader& r) {
  User u;
  const bool ok = detail::read_lenient(r, "struct User", kUserKeys, kUserOptional, [&](std::size_t i) {
    switch (i) {
      case 0: return detail::read_text(r, u.id);
      case 1: return detail::read_text(r, u.email);
      case 2: return r.read_bool(u.email_verified);
      case 3: return r.read_bool(u.totp_enabled);
      case 4: return detail::read_text(r, u.created_at);
      // Indexes 5 and 6 are the two keys set in kUserOptional; unlike the texts above, their
      // fields are optionals and can stay empty.
      case 5: return detail::read_optional_text(r, u.last_login_at);
      default: return detail::read_optional_text(r, u.locale);
    }
  });
  return detail::finish(r, ok, std::move(u));
}

void User::serialize(std::string& out) const {
  detail::PlainWriter(out)
      .text("id", id)
      .text("email", email)
      .flag("email_verified", email_verified)
      .flag("totp_enabled", totp_enabled)
      .text("created_at", created_at)
      .optional_text("last_login_at", last_login_at)
      .optional_text("locale", locale);
}

Result<MeReply, json::RecordParseError> MeReply::deserialize(json::PullReader& r) {
  MeReply me;
  const bool ok = detail::read_lenient(r, "struct MeReply", kMeKeys, kMeOptional, [&](std::size_t i) {
    switch (i) {
      case 0: return detail::nested(r, User::deserialize, me.user);
      case 1:
        return detail::read_array(r, "a sequence", me.workspaces, [&](Workspace& workspace) {
          // A workspace that fails to parse fails the array and with it the whole reply; no entry
          // is skipped.
          return detail::nested(r, Workspace::deserialize, workspace);
        });
      case 2: return detail::nested(r, AccountDevice::deserialize, me.device);
      default: return r.read_signed(me.recovery_codes_left);
    }
  });
  return detail::finish(r, ok, std::move(me));
}

void MeReply::serialize(std::string& out) const {
  detail::PlainWriter w(out);
  // The nested writers append straight after the key just written, so each key call must stay
  // paired with its own record, in declared order.
  user.serialize(w.key("user"));
  append_records(w.key("workspaces"), workspaces);
  device.serialize(w.key("device"));
  w.integer("recovery_codes_left", recovery_codes_left);
}

Result<SwitchWorkspaceReply, json::RecordParseError> SwitchWorkspaceReply::deserialize(json::PullReader& r) {
  SwitchWorkspaceReply reply;
  const bool ok = detail::read_lenient(r, "struct SwitchWorkspaceReply", kSwitchKeys, 0, [&](std::size_t i) {
    // The token goes through read_string into a SecretText, not through read_text as the plain
    // strings do.
    if (i == 0) return r.read_string(reply.access);
    return detail::nested(r, Workspace::deserialize, reply.workspace);
  });
  return detail::finish(r, ok, std::move(reply));
}

boost::asio::awaitable<Result<DeviceListReply, CloudError>> list_devices(const CloudClient& client,
                                                                        SecretText bearer) {
  auto getting = get_record<DeviceListReply>(client, kDevicesPath, std::move(bearer));
  co_return co_await std::move(getting);
}

boost::asio::awaitable<Result<MeReply, CloudError>> fetch_me(const CloudClient& client, SecretText token) {
  auto getting = get_record<MeReply>(client, kMePath, std::move(token));
  co_return co_await std::move(getting);
}

// `client` is held by reference across the suspension, so the caller must keep it alive until the
// coroutine finishes; the token and the id are taken by value and live in the coroutine itself.
boost::asio::awaitable<Result<SwitchWorkspaceReply, CloudError>> switch_workspace_cloud(const CloudClient& client,
                                                                                    SecretText token,
                                                                                    std::string workspace_id) {
  json::JsonValue body = json::JsonObjectBuilder().put("workspace_id", std::move(workspace_id)).finish();
  // Kept as a local because it is needed twice, for the request and, after the suspension, for
  // read_cloud_reply.
  const std::string path(kSwitchWorkspacePath);
  auto sending = send_cloud_request(client, CloudMethod::Post, path, std::move(body), std::move(token));
  auto reply = co_await std::move(sending);
  if (!reply) co_return fail(std::move(reply).error());
  co_return read_cloud_reply<SwitchWorkspaceReply>(*reply, path);
}

}  // namespace vorn::desktop::cloud
