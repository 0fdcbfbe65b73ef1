#pragma once

// The registration record of a runtime home, stored as runtime.json: it binds the home
// to one installation, one installed payload, the protocols the daemon speaks and the
// lifecycle by which the home is started.

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "json/record.hpp"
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

  // Reads every field required, no other member, no repeat, only white space after;
  // writes one compact object, the ten members in declared order.
  VORN_JSON_RECORD(RuntimeDescriptor);

  // All ten fields, texts byte for byte.
  friend bool operator==(const RuntimeDescriptor&, const RuntimeDescriptor&) = default;
};

// The nine validity rules in their fixed order; the first that fails ends the check
// with "runtime registration unavailable". Paths follow `style` (the host's grammar
// unless a caller checks the other one).
[[nodiscard]] Result<void> check_descriptor_ids(const RuntimeDescriptor& descriptor,
                                                PathStyle style = kHostPathStyle);

// runtime.json as read: the record, then the validity rules; every failure of either
// is "runtime registration unavailable" and the reader's message is dropped.
[[nodiscard]] Result<RuntimeDescriptor> read_runtime_descriptor(std::string_view text,
                                                                PathStyle style = kHostPathStyle);

// runtime.json as written: the validity rules ("runtime registration unavailable"),
// then the compact text, which must be 1 to 16384 bytes ("runtime record must contain
// at most 16 KiB").
[[nodiscard]] Result<std::string> write_runtime_descriptor(const RuntimeDescriptor& descriptor,
                                                           PathStyle style = kHostPathStyle);

}  // namespace vorn::records
