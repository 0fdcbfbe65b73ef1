#include "records/descriptor.hpp"

#include "records/forms.hpp"

namespace vorn::records {
namespace {

bool is_registration_version(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 33 || b > 126 || c == '/' || c == '\\') return false;
  }
  return true;
}

}  // namespace

Result<void> check_descriptor_ids(const RuntimeDescriptor& d, PathStyle style) {
  const bool ok = d.schema == kDescriptorSchema                                           // 1
                  && is_uuid_v4_text(d.install_id)                                        // 2
                  && is_registration_version(d.app_version)                               // 3
                  && runtime_target_from_str(d.target).has_value()                        // 4
                  && is_sha256_text(d.manifest_sha256)                                    // 5
                  && d.protocol == kRuntimeProtocol                                    // 6
                  && d.auth_protocol == kAuthProtocol                                  // 7
                  && is_canonical_absolute_path(d.manifest_path, style)                   // 8
                  && last_path_component(d.manifest_path, style) == kManifestFileName     //
                  && is_canonical_absolute_path(d.home, style);                           // 9
  if (!ok) return fail_msg(std::string(kRegistrationUnavailable));
  return {};
}

}  // namespace vorn::records
