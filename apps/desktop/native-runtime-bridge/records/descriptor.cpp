/*
 * Reads and writes the runtime descriptor as JSON, with one set of rules for both directions.
 * check_descriptor_ids is the shared gate: reading applies it after parsing, writing applies it
 * before producing text, so a descriptor that breaks a rule is neither returned nor written. The
 * caller's PathStyle selects how the two paths are judged.
 */
#include "records/descriptor.hpp"

#include "json/record_fields.hpp"
#include "records/forms.hpp"

namespace vorn::records {
namespace {

// Accepts 1 to 64 bytes of printable ASCII without spaces or either slash, so "1.2.0" passes while
// "1.2/0" and "1.2 0" fail. Bytes above 126, including those of UTF-8 sequences, are refused.
bool is_registration_version(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 33 || b > 126 || c == '/' || c == '\\') return false;
  }
  return true;
}

}  // namespace

VORN_JSON_FIELDS(RuntimeDescriptor, "struct RuntimeDescriptor",
                 json::field<&RuntimeDescriptor::schema>("schema"),
                 json::field<&RuntimeDescriptor::install_id>("install_id"),
                 json::field<&RuntimeDescriptor::app_version>("app_version"),
                 json::field<&RuntimeDescriptor::target>("target"),
                 json::field<&RuntimeDescriptor::manifest_path>("manifest_path"),
                 json::field<&RuntimeDescriptor::manifest_sha256>("manifest_sha256"),
                 json::field<&RuntimeDescriptor::home>("home"),
                 json::field<&RuntimeDescriptor::protocol>("protocol"),
                 json::field<&RuntimeDescriptor::auth_protocol>("auth_protocol"),
                 json::field<&RuntimeDescriptor::lifecycle>("lifecycle"));

Result<void> check_descriptor_ids(const RuntimeDescriptor& d, PathStyle style) {
  // The nine rules in their fixed order; the first that fails ends the check.
  const bool ok = d.schema == kDescriptorSchema && is_uuid_v4_text(d.install_id) &&
                  is_registration_version(d.app_version) && runtime_target_from_name(d.target).has_value() &&
                  is_sha256_text(d.manifest_sha256) && d.protocol == kRuntimeProtocol &&
                  d.auth_protocol == kAuthProtocol && is_canonical_absolute_path(d.manifest_path, style) &&
                  last_path_component(d.manifest_path, style) == kManifestFileName &&
                  is_canonical_absolute_path(d.home, style);
  // One message covers every rule, so a caller cannot learn from it which field failed.
  if (!ok) return fail_msg(std::string(kRegistrationUnavailable));
  return {};
}

Result<RuntimeDescriptor> read_runtime_descriptor(std::string_view text, PathStyle style) {
  auto descriptor = RuntimeDescriptor::from_json(text);
  // Malformed JSON gives the same message as a broken rule, and the parser's own error is dropped.
  if (!descriptor) return fail_msg(std::string(kRegistrationUnavailable));
  VORN_TRY_VOID(check_descriptor_ids(*descriptor, style));
  // Moves the record out of the local result instead of copying its strings.
  return std::move(*descriptor);
}

Result<std::string> write_runtime_descriptor(const RuntimeDescriptor& descriptor, PathStyle style) {
  VORN_TRY_VOID(check_descriptor_ids(descriptor, style));
  auto text = descriptor.to_json();
  // The length can be judged only on the finished text, so this check follows serialisation; text
  // that fails it is not returned.
  VORN_TRY_VOID(check_record_length(text));
  return text;
}

}  // namespace vorn::records
