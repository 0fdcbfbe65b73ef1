#include "cloud/account_records.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "cloud/record_io.hpp"
#include "json/text.hpp"

namespace vorn::desktop::cloud {
namespace {

// Required keys first, in the order their absence is reported.
constexpr std::array<std::string_view, 2> kListKeys = {"devices", "max_devices"};
constexpr std::array<std::string_view, 5> kPlanKeys = {"id", "name", "profiles", "seats", "features"};
constexpr std::uint32_t kPlanOptional = 1u << 4;
constexpr std::array<std::string_view, 10> kWorkspaceKeys = {
    "id", "name", "role", "status", "plan", "seats", "seats_extra", "period_end", "grace_until", "created_at"};
constexpr std::uint32_t kWorkspaceOptional = 0x3FCu;  // all but id and name
constexpr std::array<std::string_view, 7> kUserKeys = {"id",         "email",         "email_verified", "totp_enabled",
                                                       "created_at", "last_login_at", "locale"};
constexpr std::uint32_t kUserOptional = (1u << 5) | (1u << 6);
// Declared order; the two defaulted fields may be missing.
constexpr std::array<std::string_view, 4> kMeKeys = {"user", "workspaces", "device", "recovery_codes_left"};
constexpr std::uint32_t kMeOptional = (1u << 1) | (1u << 3);

bool read_optional_signed(json::PullReader& r, std::optional<std::int64_t>& out) {
  return r.null() || (!r.failed() && r.read_signed(out.emplace()));
}

void append_optional_signed(std::string& out, const std::optional<std::int64_t>& value) {
  if (value) {
    json::append_signed(out, *value);
  } else {
    out += "null";
  }
}

// `"name":` with the separator before it unless first.
void key(std::string& out, std::string_view name, bool first = false) {
  if (!first) out += ',';
  json::append_quoted(out, name);
  out += ':';
}

template <class T>
void append_records(std::string& out, const std::vector<T>& records) {
  out += '[';
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i != 0) out += ',';
    records[i].serialize(out);
  }
  out += ']';
}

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
    if (i == 1) return r.read_signed(reply.max_devices);
    return detail::read_array(r, "a sequence", reply.devices, [&](AccountDevice& device) {
      return detail::nested(r, AccountDevice::deserialize, device);
    });
  });
  return detail::finish(r, ok, std::move(reply));
}

void DeviceListReply::serialize(std::string& out) const {
  key(out += '{', "devices", true);
  append_records(out, devices);
  key(out, "max_devices");
  json::append_signed(out, max_devices);
  out += '}';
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
  key(out += '{', "id", true);
  json::append_quoted(out, id);
  key(out, "name");
  json::append_quoted(out, name);
  key(out, "profiles");
  json::append_signed(out, profiles);
  key(out, "seats");
  json::append_signed(out, seats);
  key(out, "features");
  out += '[';
  for (std::size_t i = 0; i < features.size(); ++i) {
    if (i != 0) out += ',';
    json::append_quoted(out, features[i]);
  }
  out += "]}";
}

Result<Workspace, json::RecordParseError> Workspace::deserialize(json::PullReader& r) {
  Workspace w;
  std::array<std::optional<std::string>*, 10> texts = {nullptr,          nullptr,       &w.role,        &w.status,
                                                       nullptr,          nullptr,       nullptr,        &w.period_end,
                                                       &w.grace_until,   &w.created_at};
  const bool ok = detail::read_lenient(r, "struct Workspace", kWorkspaceKeys, kWorkspaceOptional, [&](std::size_t i) {
    switch (i) {
      case 0: return detail::read_text(r, w.id);
      case 1: return detail::read_text(r, w.name);
      case 4: {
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
  key(out += '{', "id", true);
  json::append_quoted(out, id);
  key(out, "name");
  json::append_quoted(out, name);
  key(out, "role");
  json::append_quoted_or_null(out, role);
  key(out, "status");
  json::append_quoted_or_null(out, status);
  key(out, "plan");
  if (plan) {
    plan->serialize(out);
  } else {
    out += "null";
  }
  key(out, "seats");
  append_optional_signed(out, seats);
  key(out, "seats_extra");
  append_optional_signed(out, seats_extra);
  key(out, "period_end");
  json::append_quoted_or_null(out, period_end);
  key(out, "grace_until");
  json::append_quoted_or_null(out, grace_until);
  key(out, "created_at");
  json::append_quoted_or_null(out, created_at);
  out += '}';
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
      case 5: return detail::read_optional_text(r, u.last_login_at);
      default: return detail::read_optional_text(r, u.locale);
    }
  });
  return detail::finish(r, ok, std::move(u));
}

void User::serialize(std::string& out) const {
  key(out += '{', "id", true);
  json::append_quoted(out, id);
  key(out, "email");
  json::append_quoted(out, email);
  key(out, "email_verified");
  out += email_verified ? "true" : "false";
  key(out, "totp_enabled");
  out += totp_enabled ? "true" : "false";
  key(out, "created_at");
  json::append_quoted(out, created_at);
  key(out, "last_login_at");
  json::append_quoted_or_null(out, last_login_at);
  key(out, "locale");
  json::append_quoted_or_null(out, locale);
  out += '}';
}

Result<MeReply, json::RecordParseError> MeReply::deserialize(json::PullReader& r) {
  MeReply me;
  const bool ok = detail::read_lenient(r, "struct MeReply", kMeKeys, kMeOptional, [&](std::size_t i) {
    switch (i) {
      case 0: return detail::nested(r, User::deserialize, me.user);
      case 1:
        return detail::read_array(r, "a sequence", me.workspaces, [&](Workspace& workspace) {
          return detail::nested(r, Workspace::deserialize, workspace);
        });
      case 2: return detail::nested(r, AccountDevice::deserialize, me.device);
      default: return r.read_signed(me.recovery_codes_left);
    }
  });
  return detail::finish(r, ok, std::move(me));
}

void MeReply::serialize(std::string& out) const {
  key(out += '{', "user", true);
  user.serialize(out);
  key(out, "workspaces");
  append_records(out, workspaces);
  key(out, "device");
  device.serialize(out);
  key(out, "recovery_codes_left");
  json::append_signed(out, recovery_codes_left);
  out += '}';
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

}  // namespace vorn::desktop::cloud
