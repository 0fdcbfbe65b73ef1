/*
 * Writes this installation's registration, posts it, and reads back the service's device record.
 * Reading is driven by key tables: the position of a key in its table selects the member to fill,
 * so table and member order must change together. Device::serialize writes its keys in a different
 * order from the one they are read by.
 */
#include "cloud/device_registration.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "cloud/record_io.hpp"

namespace vorn::desktop::cloud {
namespace {

// Required keys first, in the order their absence is reported.
constexpr std::array<std::string_view, 7> kDeviceKeys = {
    "device_id", "platform", "app_version", "first_seen", "last_seen", "hw_hash", "free_workspace_id"};
// Bits count positions in kDeviceKeys: 5 is hw_hash and 6 is free_workspace_id, a mask of 96.
// Inserting a key before them shifts both bits.
constexpr std::uint32_t kOptionalDeviceKeys = (1u << 5) | (1u << 6);
constexpr std::array<std::string_view, 1> kDeviceReplyKeys = {"device"};

}  // namespace

void serialize_device_registration(const DeviceRegistration& d, SecretBytes& out) {
  detail::write_device_fields(out, {d.device_id, d.sign_pub, d.kx_pub, d.hw_hash, d.platform, d.app_version, d.kx_guard});
}

Result<Device, json::RecordParseError> Device::deserialize(json::PullReader& r) {
  Device d;
  // Must follow the first five entries of kDeviceKeys; index 3, for example, fills first_seen.
  std::array<std::string*, 5> required = {&d.device_id, &d.platform, &d.app_version, &d.first_seen, &d.last_seen};
  const bool ok = detail::read_lenient(r, "struct Device", kDeviceKeys, kOptionalDeviceKeys, [&](std::size_t i) {
    if (i < required.size()) return detail::read_text(r, *required[i]);
    // Only 5 and 6 get here, the two keys that may be missing or null.
    return detail::read_optional_text(r, i == 5 ? d.hw_hash : d.free_workspace_id);
  });
  return detail::finish(r, ok, std::move(d));
}

void Device::serialize(std::string& out) const {
  // The order here is the output's key order, so moving a call changes the text written.
  detail::PlainWriter(out)
      .text("device_id", device_id)
      .text("platform", platform)
      .text("app_version", app_version)
      .text("first_seen", first_seen)
      .text("last_seen", last_seen)
      .optional_text("free_workspace_id", free_workspace_id)
      .optional_text("hw_hash", hw_hash);
}

Result<DeviceReply, json::RecordParseError> DeviceReply::deserialize(json::PullReader& r) {
  DeviceReply reply;
  // With one key in the table the index carries no information and is ignored.
  const bool ok = detail::read_lenient(r, "struct DeviceReply", kDeviceReplyKeys, 0,
                                       [&](std::size_t) { return detail::nested(r, Device::deserialize, reply.device); });
  return detail::finish(r, ok, std::move(reply));
}

boost::asio::awaitable<Result<Device, CloudError>> register_device(const CloudClient& client,
                                                                  std::optional<SecretText> bearer,
                                                                  DeviceRegistration registration) {
  SecretBytes body;
  // Written straight into a SecretBytes, which send_cloud_request passes on as finished JSON text
  // without parsing it again.
  serialize_device_registration(registration, body);
  auto sent = send_cloud_request(client, CloudMethod::Post, std::string(kDevicesPath), std::move(body),
                                 std::move(bearer));
  auto reply = co_await std::move(sent);
  if (!reply) co_return fail(std::move(reply).error());
  // Refusals and malformed replies both come out of this call, each carrying the path; a transport
  // failure has already returned above.
  auto read = read_cloud_reply<DeviceReply>(*reply, kDevicesPath);
  if (!read) co_return fail(std::move(read).error());
  co_return std::move(read->device);
}

}  // namespace vorn::desktop::cloud
