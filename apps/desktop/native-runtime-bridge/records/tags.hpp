#pragma once

// The fixed texts that the runtime records carry: schema and protocol tags.

#include <cstdint>
#include <string_view>

namespace vorn::records {

inline constexpr std::string_view kRuntimeProtocol = "vorn-runtime/v1";  // also runtime.json's schema
inline constexpr std::string_view kDescriptorSchema = kRuntimeProtocol;
inline constexpr std::string_view kInstanceSchema = "vorn-runtime-instance/v1";
inline constexpr std::string_view kManifestSchema = "vorn-runtime-manifest/v1";
inline constexpr std::string_view kAuthProtocol = "vorn-native-auth/v1";
inline constexpr std::string_view kEngineTicket = "vorn-launch/v1";
inline constexpr std::string_view kGuiPeerSchema = "vorn-gui-peer/v1";
inline constexpr std::string_view kEngineInventorySchema = "vorn-engine-installed-files/v1";
inline constexpr std::uint32_t kEngineProofRevision = 1;

}  // namespace vorn::records
