#pragma once

// The device's two key pairs as one JSON record: the app's keys.bin (a secret-store
// file) and the daemon's keys.json. A record becomes usable DeviceKeys only through
// check_device_keys, which proves each public half belongs to its private half.
// Writers encode each 32-byte value as unpadded URL-safe base64; readers also take
// trailing "=" or padded standard base64.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "device/device_keys.hpp"
#include "device/secret_store.hpp"
#include "json/error.hpp"
#include "platform/user_data_protection.hpp"

namespace vorn::desktop::device {

inline constexpr std::string_view kDeviceKeysFileName = "keys.bin";

struct KeyPairFile {
  SecretText d;  // the private half: the Ed25519 seed, or the X25519 secret
  SecretText x;  // the public half
};

struct DeviceKeysFile {
  std::uint8_t v = 0;  // only 1 is usable
  KeyPairFile sign;    // Ed25519
  KeyPairFile kx;      // X25519
  std::string created_at;
};

// The record of `json`: an object whose keys may come in any order, unknown keys
// skipped, every key required, none repeated, only white space after it.
[[nodiscard]] Result<DeviceKeysFile, json::RecordParseError> read_device_keys_file(std::string_view json);

// Exactly 32 bytes of `text`, or a failure naming `label` ("sign.d", "kx.x", ...).
[[nodiscard]] Result<SecretBytes, std::string> decode_key32(std::string_view text, std::string_view label);

// The usable keys of a record, or why it is not usable: the version, then each
// value's form, then the public halves (sign.x compared before kx.x is decoded).
[[nodiscard]] Result<DeviceKeys, std::string> check_device_keys(const DeviceKeysFile& file);

// The usable keys of a record's text: it must read as a record and pass the check.
[[nodiscard]] Result<DeviceKeys, std::string> device_keys_of_text(std::string_view json);

// The keys of keys.bin in the store's folder; none when there is no such file.
using DeviceKeysRead = Result<std::optional<DeviceKeys>, std::string>;
[[nodiscard]] DeviceKeysRead read_device_keys(const SecretStore& store, const platform::UserDataProtector& protector);
[[nodiscard]] DeviceKeysRead read_device_keys(const SecretStore& store);

// The record's text: v, sign {d, x}, kx {d, x}, created_at.
[[nodiscard]] SecretText write_device_keys_file(const DeviceKeysFile& file);

// The record of `keys`, version 1.
[[nodiscard]] Result<DeviceKeysFile, std::string> device_keys_to_file(const DeviceKeys& keys);

// A second, independent set of the same keys, made through the record and its check.
[[nodiscard]] Result<DeviceKeys, std::string> duplicate_device_keys(const DeviceKeys& keys);

// SHA-256 of the X25519 public key as 64 lower-case hexadecimal digits: the
// device's registered key-exchange fingerprint and the name of kept key copies.
[[nodiscard]] Result<std::string, std::string> kx_fingerprint(const DeviceKeys& keys);

}  // namespace vorn::desktop::device
