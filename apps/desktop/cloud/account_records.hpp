#pragma once

// The account service's records of the signed-in account and of its devices, their
// readers and writers, and the two reads that fetch them (GET "/v1/devices", GET
// "/v1/me"). Readers walk objects on the pull reader: unknown members are skipped
// whatever they hold, a listed key twice in one object is refused, a defaulted value
// is taken only for a missing key (null is refused there), and integers are whole
// signed 64-bit numbers. Writers are compact, fields in declared order, absent values
// as null. None of these texts is secret.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cloud/cloud_client.hpp"
#include "cloud/cloud_error.hpp"
#include "cloud/device_registration.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"
#include "json/error.hpp"
#include "json/pull_reader.hpp"

namespace vorn::desktop::cloud {

inline constexpr std::string_view kMePath = "/v1/me";
inline constexpr std::string_view kSwitchWorkspacePath = "/v1/auth/session/workspace";

// The account's devices and its device limit.
struct DeviceListReply {
  std::vector<AccountDevice> devices;
  std::int64_t max_devices = 0;

  [[nodiscard]] static Result<DeviceListReply, json::RecordParseError> deserialize(json::PullReader& reader);
  void serialize(std::string& out) const;
};

struct Plan {
  std::string id;
  std::string name;
  std::int64_t profiles = 0;
  std::int64_t seats = 0;
  std::vector<std::string> features;  // missing: empty

  [[nodiscard]] static Result<Plan, json::RecordParseError> deserialize(json::PullReader& reader);
  void serialize(std::string& out) const;
};

struct Workspace {
  std::string id;
  std::string name;
  std::optional<std::string> role;
  std::optional<std::string> status;
  std::optional<Plan> plan;
  std::optional<std::int64_t> seats;
  std::optional<std::int64_t> seats_extra;
  std::optional<std::string> period_end;
  std::optional<std::string> grace_until;
  std::optional<std::string> created_at;

  [[nodiscard]] static Result<Workspace, json::RecordParseError> deserialize(json::PullReader& reader);
  void serialize(std::string& out) const;
};

struct User {
  std::string id;
  std::string email;
  bool email_verified = false;
  bool totp_enabled = false;
  std::string created_at;
  std::optional<std::string> last_login_at;
  std::optional<std::string> locale;

  [[nodiscard]] static Result<User, json::RecordParseError> deserialize(json::PullReader& reader);
  void serialize(std::string& out) const;
};

// The reply of GET "/v1/me".
struct MeReply {
  User user;
  std::vector<Workspace> workspaces;  // missing: empty
  AccountDevice device;
  std::int64_t recovery_codes_left = 0;  // missing: 0

  [[nodiscard]] static Result<MeReply, json::RecordParseError> deserialize(json::PullReader& reader);
  void serialize(std::string& out) const;
};

// The reply of POST "/v1/auth/session/workspace": both members required, the new
// access token read straight into a secret buffer.
struct SwitchWorkspaceReply {
  SecretText access;
  Workspace workspace;

  [[nodiscard]] static Result<SwitchWorkspaceReply, json::RecordParseError> deserialize(json::PullReader& reader);
};

// GET "/v1/devices" with `bearer`; a 2xx body that is not the list is "invalid_response".
[[nodiscard]] boost::asio::awaitable<Result<DeviceListReply, CloudError>> list_devices(const CloudClient& client,
                                                                                      SecretText bearer);

// GET "/v1/me" with the access token; takes no lock and changes nothing.
[[nodiscard]] boost::asio::awaitable<Result<MeReply, CloudError>> fetch_me(const CloudClient& client,
                                                                          SecretText token);

// POST "/v1/auth/session/workspace" with {"workspace_id": id} and the access token;
// takes no lock and changes nothing.
[[nodiscard]] boost::asio::awaitable<Result<SwitchWorkspaceReply, CloudError>> switch_workspace_cloud(
    const CloudClient& client, SecretText token, std::string workspace_id);

}  // namespace vorn::desktop::cloud
