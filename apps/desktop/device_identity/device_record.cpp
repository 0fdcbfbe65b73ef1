/*
 * Builds the device record from a DeviceContext, moving a value in only after its check has
 * passed, so a record that is returned holds no untested text.
 */
#include "device_identity/device_record.hpp"

#include <optional>
#include <utility>

#include "cloud/wire_text.hpp"
#include "device/device_keys.hpp"

namespace vorn::desktop::device {
namespace {

using native_transport::NativeErrorCode;

// 44 characters that decode, strictly, back to the 32 bytes of a key. The decoded
// copy is wiped when it goes; a refused text is wiped by its own release.
std::optional<SecretText> key44(const PublicKey& key) {
  SecretText text = base64_padded_secret(key);
  // 32 bytes fill ten groups of three and leave two over, so base64 gives 11 * 4 = 44 characters,
  // the last one '='.
  if (text.size() != 44) return std::nullopt;
  const auto decoded = decode_base64(text.view(), '+', '/', true);
  if (!decoded || decoded->size() != 32) return std::nullopt;
  return text;
}

}  // namespace

Result<cloud::NativeTargetDevice, NativeErrorCode> build_device_identity(const DeviceContext& context) {
  const auto conflict = [] { return fail(NativeErrorCode::DeviceKeyConflict); };
  cloud::NativeTargetDevice device;
  auto device_id = cloud::validate_base32_id(context.identity.device_id);
  if (!device_id) return conflict();
  device.device_id = std::move(*device_id);
  auto sign_pub = key44(context.keys.sign_public());
  if (!sign_pub) return conflict();
  device.sign_pub = std::move(*sign_pub);
  // Unlike the signing key, this one may be absent, so it is tested before key44 gets the
  // dereferenced value.
  const auto kx_public = context.keys.kx_public();
  if (!kx_public) return conflict();
  auto kx_pub = key44(*kx_public);
  if (!kx_pub) return conflict();
  device.kx_pub = std::move(*kx_pub);
  auto hw_hash = cloud::validate_hex64(context.identity.hw_hash);
  if (!hw_hash) return conflict();
  device.hw_hash = std::move(*hw_hash);
  auto app_version = cloud::validate_printable_text(context.app_version);
  if (!app_version) return conflict();
  device.app_version = std::move(*app_version);
  // Set after the last check, just before the record is handed back; a refused identity returns
  // earlier.
  device.kx_guard = true;
  return device;
}

}  // namespace vorn::desktop::device
