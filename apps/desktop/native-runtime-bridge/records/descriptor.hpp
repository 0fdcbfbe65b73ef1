#pragma once

// The registration record of a runtime home, stored as runtime.json: it binds the home
// to one installation, one installed payload, the protocols the daemon speaks and the
// lifecycle by which the home is started.

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "records/enums.hpp"
#include "records/paths.hpp"
#include "records/tags.hpp"

namespace vorn::records {

inline constexpr std::string_view kManifestFileName = "runtime-manifest.json";
inline constexpr std::string_view kRegistrationUnavailable = "runtime registration unavailable";

struct RuntimeDescriptor {
  std::string schema;
  std::string install_id;
  std::string app_version;
  std::string target;
  std::string manifest_path;
  std::string manifest_sha256;
  std::string home;
  std::string protocol;
  std::string auth_protocol;
  Lifecycle lifecycle = Lifecycle::desktop;

  // All ten fields, texts byte for byte.
  friend bool operator==(const RuntimeDescriptor&, const RuntimeDescriptor&) = default;
};

// The nine validity rules in their fixed order; the first that fails ends the check
// with "runtime registration unavailable". Paths follow `style` (the host's grammar
// unless a caller checks the other one).
[[nodiscard]] Result<void> check_descriptor_ids(const RuntimeDescriptor& descriptor,
                                                PathStyle style = kHostPathStyle);

}  // namespace vorn::records
