/*
 * Moves the two key pairs between JSON text, a record of encoded strings and usable keys. Reading
 * goes from the store file through the record parser to check_device_keys, where both public
 * halves are derived again and compared with the stored ones; writing goes the other way through
 * device_keys_to_file and write_device_keys_file. duplicate_device_keys joins both directions
 * without the JSON step. Decoding errors name the field and an offset or a length, not the key
 * text.
 */
#include "device/device_keys_file.hpp"


#include <algorithm>
#include <array>
#include <utility>

#include "device/hardware_fingerprint.hpp"
#include "device/identity_json.hpp"
#include "json/pull_reader.hpp"

namespace vorn::desktop::device {
namespace {

// The position of a name is the index that the callback in read_device_keys_file switches on, so
// reordering the names means reordering its cases. The same holds for kPairKeys and read_pair.
constexpr std::array<std::string_view, 4> kFileKeys = {"v", "sign", "kx", "created_at"};
constexpr std::array<std::string_view, 2> kPairKeys = {"d", "x"};
constexpr std::string_view kMismatch = "device keys file is inconsistent (public key mismatch)";

// Needs at least 32 bytes in `value`: the span's size is fixed and nothing is checked here.
// Results of decode_key32 meet this.
std::span<const unsigned char, 32> key_bytes(const SecretBytes& value) {
  return std::span<const unsigned char, 32>(value.data(), 32);
}

bool read_pair(json::PullReader& r, KeyPairFile& pair) {
  return detail::read_members(r, "struct KeyPairFile", kPairKeys, 0,
                              [&](std::size_t i) { return r.read_string(i == 0 ? pair.d : pair.x); });
}

void write_pair(detail::PrettyWriter& out, std::string_view name, const KeyPairFile& pair) {
  out.open(name);
  out.text("d", pair.d.view());
  out.text("x", pair.x.view());
  out.close();
}

// A missing file is a success with an empty optional, so callers can tell it from a file that
// cannot be read or fails the check, which is an error.
DeviceKeysRead keys_of(SecretRead read) {
  if (!read) return std::unexpected(std::move(read.error().message));
  if (!*read) return std::optional<DeviceKeys>();
  return std::optional<DeviceKeys>(VORN_TRY(device_keys_of_text((*read)->view())));
}

}  // namespace

Result<DeviceKeysFile, json::RecordParseError> read_device_keys_file(std::string_view json) {
  json::PullReader r(json);
  DeviceKeysFile file;
  const bool ok = detail::read_members(r, "struct DeviceKeysFile", kFileKeys, 0, [&](std::size_t i) {
    switch (i) {
      case 0: return r.read_u8(file.v);
      case 1: return read_pair(r, file.sign);
      case 2: return read_pair(r, file.kx);
      default: return detail::read_text(r, file.created_at);
    }
  });
  if (!ok || !r.end()) return std::unexpected(r.error());
  return file;
}

Result<SecretBytes, std::string> decode_key32(std::string_view text, std::string_view label) {
  std::string_view unpadded = text;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.remove_suffix(1);
  // The URL-safe form is tried first, with all trailing "=" removed. The standard form then gets
  // the untouched text because it needs its padding: 43 characters with a "+" among them fail both
  // ways, while 44 with the final "=" can pass. The error reported is that of the second attempt.
  auto bytes = decode_base64(unpadded, '-', '_', false);
  if (!bytes) {
    bytes = decode_base64(text, '+', '/', true);
    if (!bytes) return std::unexpected("device keys " + std::string(label) + ": not base64 (" + bytes.error() + ")");
  }
  if (bytes->size() != 32) {
    return std::unexpected("device keys " + std::string(label) + ": expected 32 bytes, got " +
                           std::to_string(bytes->size()));
  }
  return bytes;
}

Result<DeviceKeys, std::string> check_device_keys(const DeviceKeysFile& file) {
  if (file.v != 1) return std::unexpected("unsupported device keys version " + std::to_string(file.v));
  const SecretBytes seed = VORN_TRY(decode_key32(file.sign.d.view(), "sign.d"));
  const SecretBytes secret = VORN_TRY(decode_key32(file.kx.d.view(), "kx.d"));
  auto keys = DeviceKeys::from_raw(file.created_at, key_bytes(seed), key_bytes(secret));
  if (!keys) return std::unexpected(std::move(keys.error().message));
  const SecretBytes sign_public = VORN_TRY(decode_key32(file.sign.x.view(), "sign.x"));
  // from_raw computed its public key from the seed, so a stored half that belongs to another pair
  // is caught here.
  if (!std::ranges::equal(sign_public.bytes(), keys->sign_public())) return std::unexpected(std::string(kMismatch));
  const SecretBytes kx_public = VORN_TRY(decode_key32(file.kx.x.view(), "kx.x"));
  const auto derived = keys->kx_public();
  if (!derived) return std::unexpected(derived.error().message);
  if (!std::ranges::equal(kx_public.bytes(), *derived)) return std::unexpected(std::string(kMismatch));
  return std::move(*keys);
}

Result<DeviceKeys, std::string> device_keys_of_text(std::string_view json) {
  const auto file = read_device_keys_file(json);
  // The parser's own error is replaced by a fixed text, so no detail of a file full of secrets
  // reaches the message.
  if (!file) return std::unexpected(std::string("device keys file is unreadable"));
  return check_device_keys(*file);
}

DeviceKeysRead read_device_keys(const SecretStore& store, const platform::UserDataProtector& protector) {
  return keys_of(read_secret_store_file(store.folder, kDeviceKeysFileName, false, protector));
}

DeviceKeysRead read_device_keys(const SecretStore& store) {
  return keys_of(read_secret_store_file(store.folder, kDeviceKeysFileName, false));
}

SecretText write_device_keys_file(const DeviceKeysFile& file) {
  SecretText out;
  detail::PrettyWriter writer(out);
  writer.open();
  writer.number("v", file.v);
  write_pair(writer, "sign", file.sign);
  write_pair(writer, "kx", file.kx);
  writer.text("created_at", file.created_at);
  writer.close();
  return out;
}

Result<DeviceKeysFile, std::string> device_keys_to_file(const DeviceKeys& keys) {
  const auto kx_public = keys.kx_public();
  if (!kx_public) return std::unexpected(kx_public.error().message);
  DeviceKeysFile file;
  file.v = 1;
  file.sign = {base64url_secret(keys.seed().bytes()), base64url_secret(keys.sign_public())};
  file.kx = {base64url_secret(keys.kx_secret().bytes()), base64url_secret(*kx_public)};
  file.created_at = keys.created_at();
  return file;
}

// DeviceKeys cannot be copied, so the values are encoded and decoded again, and the second set's
// public keys are derived and compared like those of a file.
Result<DeviceKeys, std::string> duplicate_device_keys(const DeviceKeys& keys) {
  const DeviceKeysFile file = VORN_TRY(device_keys_to_file(keys));
  return check_device_keys(file);
}

Result<std::string, std::string> kx_fingerprint(const DeviceKeys& keys) {
  const auto kx_public = keys.kx_public();
  if (!kx_public) return std::unexpected(kx_public.error().message);
  // The hash covers the 32 raw bytes, not their base64 text, so it does not depend on how a file
  // spells the key.
  auto fingerprint = sha256_hex(*kx_public);
  if (!fingerprint) return std::unexpected(std::string("key-exchange fingerprint could not be made"));
  return std::move(*fingerprint);
}

}  // namespace vorn::desktop::device
