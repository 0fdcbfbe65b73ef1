/*
 * Maps the engine records to their JSON members, reads a checksum list into a map from name to
 * digest, and checks the two version forms. The list reader is all or nothing: the first bad line
 * discards what was gathered before it. The release check splits its text at the marker and leaves
 * the front to the Chromium check, while is_digits judges both the dotted groups and the build
 * number.
 */
#include "records/engine.hpp"

#include "json/record_fields.hpp"
#include "records/forms.hpp"
#include "records/names.hpp"

namespace vorn::records {

VORN_JSON_FIELDS(ArchiveRef, "struct ArchiveRef",
                 json::field<&ArchiveRef::file>("file"),
                 json::field<&ArchiveRef::size>("size"),
                 json::field<&ArchiveRef::sha256>("sha256"));

VORN_JSON_FIELDS(EngineFile, "struct EngineFile",
                 json::field<&EngineFile::path>("path"),
                 json::field<&EngineFile::size>("size"),
                 json::field<&EngineFile::sha256>("sha256"),
                 json::field<&EngineFile::mode>("mode"));

VORN_JSON_FIELDS(Inventory, "struct Inventory",
                 json::field<&Inventory::schema>("schema"),
                 json::field<&Inventory::proof_revision>("proof_revision"),
                 json::field<&Inventory::version>("version"),
                 json::field<&Inventory::chromium>("chromium"),
                 json::field<&Inventory::target>("target"),
                 json::field<&Inventory::release_manifest_sha256>("release_manifest_sha256"),
                 json::field<&Inventory::archive>("archive"),
                 json::field<&Inventory::binary>("binary"),
                 json::field<&Inventory::directories>("directories"),
                 json::field<&Inventory::files>("files"));

VORN_JSON_FIELDS(BrowserWire, "struct BrowserWire",
                 json::field<&BrowserWire::version>("version"),
                 json::field<&BrowserWire::chromium>("chromium"),
                 json::field<&BrowserWire::target>("target"),
                 json::field<&BrowserWire::path>("path"),
                 json::field<&BrowserWire::executable>("executable"),
                 json::field<&BrowserWire::installed_at>("installed_at"),
                 json::field<&BrowserWire::size_bytes>("size_bytes"),
                 json::field<&BrowserWire::is_default>("default"));

VORN_JSON_FIELDS(BrowsersReply, "struct BrowsersReply",
                 json::field<&BrowsersReply::items>("items"));

std::optional<EngineSums> parse_engine_sums(std::string_view text) {
  if (text.empty() || !is_valid_utf8(text)) return std::nullopt;
  // back() needs the empty test above to have run first.
  if (text.find('\r') != std::string_view::npos || text.back() != '\n') return std::nullopt;
  EngineSums sums;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);  // the text ends in a line feed, so one is found
    const auto line = text.substr(start, end - start);
    start = end + 1;
    // Blank lines are skipped, so a text of one line feed gives an empty map, not a failure.
    if (line.empty()) continue;
    // The first pair of spaces splits the line, so it must start at offset 64 for the digest to
    // pass; a third space would become part of the name.
    const auto gap = line.find("  ");
    if (gap == std::string_view::npos) return std::nullopt;
    const auto digest = line.substr(0, gap);
    const auto name = line.substr(gap + 2);
    if (!is_sha256_text(digest) || !is_relative_name(name)) return std::nullopt;
    // emplace leaves an existing entry alone and reports false, so a repeated name fails even when
    // both digests agree.
    if (!sums.emplace(std::string(name), std::string(digest)).second) return std::nullopt;
  }
  return sums;
}

namespace {

constexpr bool is_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

bool is_chromium_version(std::string_view text) {
  for (int group = 0; group < 4; ++group) {
    const auto dot = text.find('.');
    // Groups 0 to 2 must be followed by a dot and group 3 must not: "1.2.3" fails at group 2,
    // "1.2.3.4.5" at group 3.
    if ((dot == std::string_view::npos) != (group == 3)) return false;
    if (!is_digits(text.substr(0, dot))) return false;
    text.remove_prefix(dot == std::string_view::npos ? text.size() : dot + 1);
  }
  return true;
}

bool is_engine_version(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (const char c : text) {
    // The cast matters where char is signed: a byte such as 0xc3 would be negative and pass the
    // comparison.
    if (static_cast<unsigned char>(c) > 0x7f) return false;
  }
  constexpr std::string_view kMarker = "-vorn.";
  const auto at = text.find(kMarker);
  // For "126.0.6478.61-vorn.3" the marker is at 13 and the build number starts at 19; a second
  // marker would land in the build number and fail the digit test.
  return at != std::string_view::npos && is_chromium_version(text.substr(0, at)) &&
         is_digits(text.substr(at + kMarker.size()));
}

}  // namespace vorn::records
