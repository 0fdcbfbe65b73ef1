#include "records/device.hpp"

#include "records/forms.hpp"

namespace vorn::records {

Result<void> check_device_form(const Device& device, std::string_view platform_word) {
  const bool ok = is_device_id_text(device.device_id) && decode_public_key(device.sign_pub).has_value() &&
                  decode_public_key(device.kx_pub).has_value() && is_sha256_text(device.hw_hash) &&
                  device.platform == platform_word;
  if (!ok) return fail_msg("runtime unavailable");
  return {};
}

}  // namespace vorn::records
