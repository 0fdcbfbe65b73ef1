/*
 * Ties the JSON member names of the device and GUI greeting records to their C++ fields, and
 * checks the texts of a device. Reading and checking are separate steps: the field tables judge no
 * text form, so a Device is known to hold well-formed ids and keys only after check_device_form
 * has passed it.
 */
#include "records/device.hpp"

#include "json/record_fields.hpp"
#include "records/forms.hpp"

namespace vorn::records {

VORN_JSON_FIELDS(Device, "struct Device",
                 json::field<&Device::device_id>("device_id"),
                 json::field<&Device::sign_pub>("sign_pub"),
                 json::field<&Device::kx_pub>("kx_pub"),
                 json::field<&Device::hw_hash>("hw_hash"),
                 json::field<&Device::platform>("platform"),
                 json::field<&Device::app_version>("app_version"));

VORN_JSON_FIELDS(Hello, "struct Hello",
                 json::field<&Hello::schema>("schema"),
                 json::field<&Hello::gui_path>("gui_path"),
                 json::field<&Hello::release>("release"),
                 json::field<&Hello::sums>("sums"),
                 json::field<&Hello::signature>("signature"));

VORN_JSON_FIELDS(HelloAck, "struct HelloAck",
                 json::field<&HelloAck::schema>("schema"),
                 json::field<&HelloAck::install_id>("install_id"),
                 json::field<&HelloAck::generation>("generation"),
                 json::field<&HelloAck::home>("home"),
                 json::field<&HelloAck::device>("device"));

Result<void> check_device_form(const Device& device, std::string_view platform_word) {
  // The chain stops at the first broken form; the decoded key bytes are dropped, since only the
  // form is tested here.
  const bool ok = is_device_id_text(device.device_id) && decode_public_key(device.sign_pub).has_value() &&
                  decode_public_key(device.kx_pub).has_value() && is_sha256_text(device.hw_hash) &&
                  device.platform == platform_word;
  // One message serves every broken form, so a caller cannot tell which field failed.
  if (!ok) return fail_msg("runtime unavailable");
  return {};
}

}  // namespace vorn::records
