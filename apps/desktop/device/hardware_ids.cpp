/*
 * Reads a Linux machine's identifiers from system files and reduces them to the one text that
 * device ids are hashed from. read_hardware_ids gathers the values under the cache's lock, and
 * canonical_hardware_text normalises them and decides whether enough are present, which also
 * decides whether the reading is cached. The returned and cached values are not yet normalised;
 * that happens when a text is built from them. A change to the cleaning rules, the field order or
 * the separator can therefore change the ids of existing machines.
 */
#include "device/hardware_ids.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

#include "platform/constants.hpp"
#include "platform/files.hpp"
#include "records/forms.hpp"

namespace vorn::desktop::device {
namespace {

namespace fs = std::filesystem;

// Indexed by the numeric value of HardwareOs, so the order must match the enum's.
constexpr std::array<std::string_view, 3> kOsTexts = {"windows", "linux", "macos"};
// A platform word that is not in the table gives index 3, which the assertion below turns into a
// build error.
constexpr auto kThisOs =
    static_cast<HardwareOs>(std::ranges::find(kOsTexts, vorn::platform::kPlatformWord) - kOsTexts.begin());
static_assert(static_cast<std::size_t>(kThisOs) < kOsTexts.size(), "no hardware os tag for this platform");

// Values that stand for "no value" in firmware and system tables.
constexpr std::array<std::string_view, 19> kPlaceholders = {
    "",        "0",           "na",           "n/a",           "oem",           "none",
    "null",    "empty",       "unknown",      "default",       "invalid",       "00000000",
    "no asset tag",           "not specified",                 "not available", "default string",
    "system serial number",   "to be filled by o.e.m",         "to be filled by o.e.m."};

std::optional<std::string> read_text(const fs::path& file) {
  auto bytes = vorn::platform::read_regular_file(file);
  if (!bytes) return std::nullopt;
  return records::lossy_utf8(*bytes);
}

// Without a line feed find gives npos, and substr then takes the whole text.
std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }

// Sysfs values end in a line feed; vital product data may be padded with NULs.
std::string_view trimmed(std::string_view text) {
  // The length is spelled out because the text begins with a NUL; read as a C string it would be
  // empty and nothing would be trimmed.
  constexpr std::string_view kPad("\0 \t\n\r\f\v", 7);
  const auto begin = text.find_first_not_of(kPad);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kPad) - begin + 1);
}

std::optional<std::string> read_machine_guid(const HardwareSources& sources) {
  const auto text = read_text(sources.root / "etc/machine-id");
  if (!text) return std::nullopt;
  return std::string(first_line(*text));
}

// The disk of the root file system: its block device's sysfs folder, or the folder
// of the whole disk when that is a partition. An overlay or mapped root has none.
std::optional<std::string> read_disk_serial(const HardwareSources& sources) {
  // Sysfs names these links by device number, such as "8:2". The link is resolved first because
  // the parent taken below must be that of the real device folder, not of the link.
  const fs::path link = sources.root / "sys/dev/block" /
                        (std::to_string(major(sources.root_device)) + ":" + std::to_string(minor(sources.root_device)));
  std::error_code error;
  fs::path disk = fs::canonical(link, error);
  if (error) return std::nullopt;
  // A partition's folder holds a "partition" file and lies inside its disk's folder, so a path
  // ending in sda/sda2 becomes one ending in sda.
  if (fs::exists(disk / "partition", error)) disk = disk.parent_path();
  // Tried in order, and the first value left non-empty by trimming wins. The number is the count
  // of leading bytes to skip: the binary page has a 4-byte header, and a file shorter than its
  // header is passed over.
  for (const auto& [name, header] : {std::pair{"serial", 0}, {"device/serial", 0}, {"device/vpd_pg80", 4}}) {
    const auto bytes = vorn::platform::read_regular_file(disk / name);
    if (!bytes || bytes->size() < static_cast<std::size_t>(header)) continue;
    const auto value = trimmed(std::string_view(*bytes).substr(static_cast<std::size_t>(header)));
    if (!value.empty()) return records::lossy_utf8(value);
  }
  return std::nullopt;
}

std::optional<std::string> read_cpu_name(const HardwareSources& sources) {
  const auto text = read_text(sources.root / "proc/cpuinfo");
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::string_view line = first_line(rest);
    // Drops the line and its line feed. The last line may have none, and min then keeps the
    // removal within the text.
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    if (!line.starts_with("model name")) continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return std::string(line.substr(colon + 1));
  }
  return std::nullopt;
}

std::string lower_case(std::string_view text) {
  std::string out;
  // The root locale keeps the result the same whatever language the user has set; Turkish rules,
  // for one, turn "I" into a dotless letter, which would change the machine id and miss
  // placeholders.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace

std::string_view hardware_os_text(HardwareOs os) { return kOsTexts[static_cast<std::size_t>(os)]; }

HardwareSources HardwareSources::system() {
  struct stat st {};
  const dev_t device = ::stat("/", &st) == 0 ? st.st_dev : 0;
  return {"/", ::geteuid(), device};
}

std::string os_user_scope(uid_t euid) { return "uid:" + std::to_string(euid); }

HardwareIds read_hardware_ids(HardwareCache& cache, const HardwareSources& sources) {
  auto cached = cache.lock_or_die();
  // Once filled, the cache answers for the rest of its life, even when called with other sources.
  if (*cached) return **cached;
  // Plain file reads, microseconds each: no worker threads needed.
  HardwareIds ids;
  ids.machine_guid = read_machine_guid(sources);
  ids.disk_serial = read_disk_serial(sources);
  ids.cpu_name = read_cpu_name(sources);
  ids.user_scope = os_user_scope(sources.euid);
  ids.os = kThisOs;
  if (canonical_hardware_text(ids)) *cached = ids;
  return ids;
}

std::string normalize_hardware_id(const std::optional<std::string>& value) {
  if (!value) return {};
  std::string joined;
  const auto size = static_cast<std::int32_t>(value->size());
  bool space = false;
  for (std::int32_t at = 0; at < size;) {
    const std::int32_t start = at;
    UChar32 c = 0;
    U8_NEXT(value->data(), at, size, c);
    // U8_NEXT gives a negative value for ill-formed bytes; they count as ordinary text and are
    // copied unchanged.
    if (c >= 0 && u_isUWhiteSpace(c)) {
      space = true;
      continue;
    }
    // A space is written only when more text follows, so both ends come out trimmed: "  WD  Blue "
    // becomes "WD Blue", the leading run dropped because nothing is joined yet and the trailing
    // one never written.
    if (space && !joined.empty()) joined += ' ';
    space = false;
    joined.append(*value, static_cast<std::size_t>(start), static_cast<std::size_t>(at - start));
  }
  // Compared after the spaces are joined, so a placeholder with doubled or outer blanks still
  // matches.
  if (std::ranges::find(kPlaceholders, lower_case(joined)) != kPlaceholders.end()) return {};
  return joined;
}

std::string pin_machine_id(const HardwareIds& ids) { return lower_case(normalize_hardware_id(ids.machine_guid)); }

std::optional<std::string> canonical_hardware_text(const HardwareIds& ids) {
  const std::array<std::string, 4> fields = {pin_machine_id(ids), normalize_hardware_id(ids.disk_serial),
                                             normalize_hardware_id(ids.cpu_name),
                                             normalize_hardware_id(ids.board_serial)};
  if (std::ranges::count_if(fields, [](const std::string& f) { return !f.empty(); }) < 2) return std::nullopt;
  std::string text(hardware_os_text(ids.os));
  // An empty field still adds its separator, so values never shift into another's place: machine
  // "ab12" and CPU "X1" alone give "linux|ab12||X1|".
  for (const std::string& field : fields) text += "|" + field;
  return text;
}

}  // namespace vorn::desktop::device
