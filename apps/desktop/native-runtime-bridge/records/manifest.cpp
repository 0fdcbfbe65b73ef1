/*
 * Decides whether a parsed runtime manifest is acceptable and produces the exact text its file
 * must have. check_runtime_manifest compares the fixed texts, then checks each file entry alone,
 * then the list as a whole, and ends with the paths against each other. It works on the record
 * only, so comparing the file's bytes with canonical_manifest_text is a separate step for the
 * caller.
 */
#include "records/manifest.hpp"

#include <set>

#include "json/record_fields.hpp"
#include "json/writer.hpp"
#include "platform/constants.hpp"
#include "records/forms.hpp"
#include "records/names.hpp"

namespace vorn::records {
namespace {

constexpr std::string_view kRequiredResources[] = {"better_sqlite3.node", "vorn_runtime_bridge.node"};
// Both names must be written in upper case, because paths_disjoint compares them with paths
// already raised by to_upper_full.
constexpr std::string_view kManifestFileUpper = "RUNTIME-MANIFEST.JSON";
constexpr std::string_view kSignatureFileUpper = "RUNTIME-MANIFEST.JSON.MINISIG";

// Allows 1 to 64 visible ASCII bytes that also form a name component: "1.2.3" passes, while
// "con.1" fails because its stem is a device name.
bool is_app_version(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7e) return false;
  }
  return is_name_component(text);
}

// A Linux entry must carry a mode of at most 511, which is octal 777; an entry for another target
// must carry none. A size of 0 passes here, and check_runtime_manifest refuses it for the required
// resources.
bool file_ref_ok(const FileRef& ref, RuntimeTarget target) {
  if (!is_payload_path(ref.path)) return false;
  if (ref.size > kMaxPayloadFileSize) return false;
  if (!is_sha256_text(ref.sha256)) return false;
  if (target == RuntimeTarget::linux_x64) return ref.mode.has_value() && *ref.mode < 512;
  return !ref.mode.has_value();
}

// No listed file may be, or lie below, the manifest or its signature, appear twice,
// or be a folder of another listed file, all compared in upper case so that the
// rules hold on a case-insensitive file system too.
bool paths_disjoint(const RuntimeManifest& m) {
  std::vector<std::string_view> paths{m.cli.path, m.daemon.path};
  for (const auto& r : m.resources) paths.push_back(r.path);
  // The transparent comparison lets the folder search below look up a string_view without building
  // a string.
  std::set<std::string, std::less<>> seen;
  for (const auto path : paths) {
    auto upper = to_upper_full(path);
    if (!upper) return false;
    for (const auto reserved : {kManifestFileUpper, kSignatureFileUpper}) {
      if (*upper == reserved) return false;
      // The size test guards the index, and the "/" test limits the rule to real children:
      // "runtime-manifest.json/x" is refused, "runtime-manifest.jsonx" is not.
      if (upper->starts_with(reserved) && upper->size() > reserved.size() && (*upper)[reserved.size()] == '/') {
        return false;
      }
    }
    if (!seen.insert(std::move(*upper)).second) return false;
  }
  // Needs the complete set, since a folder may be listed after the file below it. For "A/B/C" it
  // looks up "A" and then "A/B".
  for (const auto& path : seen) {
    for (auto at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1)) {
      if (seen.contains(std::string_view(path).substr(0, at))) return false;
    }
  }
  return true;
}

}  // namespace

std::string_view runtime_host_executable_for(RuntimeTarget target) {
  return target == RuntimeTarget::windows_x64 ? "vorn.exe" : "vorn";
}

std::string_view daemon_executable_for(RuntimeTarget target) {
  return target == RuntimeTarget::windows_x64 ? "vornd.exe" : "vornd";
}

// Reads as an implication: on a linux-x64 build the platform constants must match the names given
// above, and on other builds the assertion holds by itself.
static_assert(platform::kRuntimeTarget != "linux-x64" || platform::kRuntimeHostExecutable == "vorn");
static_assert(platform::kRuntimeTarget != "linux-x64" || platform::kDaemonExecutable == "vornd");

VORN_JSON_FIELDS(FileRef, "struct FileRef",
                 json::field<&FileRef::path>("path"),
                 json::field<&FileRef::size>("size"),
                 json::field<&FileRef::sha256>("sha256"),
                 json::field<&FileRef::mode>("mode"));

VORN_JSON_FIELDS(Source, "struct Source",
                 json::field<&Source::git_commit>("git_commit"),
                 json::field<&Source::sdk_commit>("sdk_commit"));

VORN_JSON_FIELDS(RuntimeManifest, "struct RuntimeManifest",
                 json::field<&RuntimeManifest::schema>("schema"),
                 json::field<&RuntimeManifest::app_version>("app_version"),
                 json::field<&RuntimeManifest::target>("target"),
                 json::field<&RuntimeManifest::source>("source"),
                 json::field<&RuntimeManifest::protocol>("protocol"),
                 json::field<&RuntimeManifest::auth_protocol>("auth_protocol"),
                 json::field<&RuntimeManifest::cli>("cli"),
                 json::field<&RuntimeManifest::daemon>("daemon"),
                 json::field<&RuntimeManifest::resources>("resources"),
                 json::field<&RuntimeManifest::engine_ticket>("engine_ticket"));

Result<std::optional<std::uint16_t>, json::ValueReadError> read_optional_mode(const json::JsonValue& value) {
  std::optional<std::uint16_t> mode;
  VORN_TRY_VOID(json::read_value(value, json::codec_of<std::optional<std::uint16_t>>(), &mode));
  return mode;
}

std::string canonical_manifest_text(const RuntimeManifest& manifest) {
  auto text = json::canonical_json(manifest.to_json_value());
  text += '\n';
  return text;
}

bool check_runtime_manifest(const RuntimeManifest& m) {
  if (m.schema != kManifestSchema || m.protocol != kRuntimeProtocol || m.auth_protocol != kAuthProtocol ||
      m.engine_ticket != kEngineTicket) {
    return false;
  }
  if (!is_app_version(m.app_version)) return false;
  if (!is_commit_text(m.source.git_commit) || !is_commit_text(m.source.sdk_commit)) return false;
  if (!file_ref_ok(m.cli, m.target) || !file_ref_ok(m.daemon, m.target)) return false;
  for (const auto& r : m.resources) {
    if (!file_ref_ok(r, m.target)) return false;
  }
  // Exactly 16 resources are still allowed, so paths_disjoint never sees more than 18 paths.
  if (m.resources.size() > kMaxManifestResources) return false;
  if (m.cli.path != runtime_host_executable_for(m.target) || m.daemon.path != daemon_executable_for(m.target)) {
    return false;
  }
  // Strictly rising byte order also refuses exact duplicates. Upper case sorts before lower case,
  // so "Z" must precede "a". Starting at 1 keeps i - 1 in range and lets an empty list through to
  // the next check, which refuses it.
  for (std::size_t i = 1; i < m.resources.size(); ++i) {
    // std::string compares its chars as unsigned values, a prefix first.
    if (!(m.resources[i - 1].path < m.resources[i].path)) return false;
  }
  for (const auto name : kRequiredResources) {
    bool found = false;
    for (const auto& r : m.resources) {
      if (r.path == name && r.size > 0) found = true;
    }
    if (!found) return false;
  }
  // Still needed after the order check: "A.node" and "a.node" are in order and differ as bytes,
  // but collide in upper case.
  return paths_disjoint(m);
}

}  // namespace vorn::records
