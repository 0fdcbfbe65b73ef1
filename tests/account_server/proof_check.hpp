#pragma once

// The account service's check of a native-auth request's device proof, made from
// the bytes the stand-in received: one "x-vorn-device-proof" line of four parts, the
// signed text rebuilt from the registered device, the method, the path and the
// SHA-256 of the body, the time within 300 s of the service's clock, a request id
// not seen before, and the Ed25519 signature verified with the device's public key.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::test {

struct RegisteredDevice {
  std::string device_id;
  std::string install_id;
  std::string sign_pub;  // padded standard base64 of the Ed25519 public key
};

struct ProofRequest {
  std::string_view method;
  std::string_view path;
  const std::vector<std::pair<std::string, std::string>>& headers;
  std::string_view body;
};

// Empty when the proof holds, else what failed. `seen` holds the request ids of
// earlier attempts; the request's id joins it.
[[nodiscard]] std::string check_device_proof(const ProofRequest& request, const RegisteredDevice& device,
                                             std::int64_t now_unix_s, std::set<std::string>& seen);

}  // namespace vorn::test
