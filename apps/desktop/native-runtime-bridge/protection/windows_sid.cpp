/*
 * Turns raw SID bytes into text and uses that text to choose which access entry SIDs a summary
 * keeps. The text form doubles as the validity check: kept_entry_sid compares it with fixed
 * strings, so malformed bytes match none of them. The functions share no state, and what they
 * return does not refer to the input bytes.
 */
#include "protection/windows_sid.hpp"

#include <string_view>

namespace vorn::protection {
namespace {

constexpr std::string_view kAllApplicationPackages = "S-1-15-2-1";
constexpr std::string_view kRuntimeCapability =
    "S-1-15-3-1024-1528657515-1944437972-2795272136-1227674495-293963776-353393192-4060142787-1908764039";
constexpr std::string_view kEveryone = "S-1-1-0";

// Does no bounds check, so callers must first prove that sub-authority i lies inside the span.
// Bytes 20 02 00 00 (hex) give 0x220, which is 544.
std::uint32_t sub_authority(std::span<const std::uint8_t> sid, std::size_t i) {
  const std::size_t at = 8 + 4 * i;
  return static_cast<std::uint32_t>(sid[at]) | static_cast<std::uint32_t>(sid[at + 1]) << 8 |
         static_cast<std::uint32_t>(sid[at + 2]) << 16 | static_cast<std::uint32_t>(sid[at + 3]) << 24;
}

}  // namespace

std::optional<std::string> windows_sid_text(std::span<const std::uint8_t> sid) {
  // The size test runs first so that bytes 0 and 1 exist when read. A count of 2 then demands
  // exactly 16 bytes.
  if (sid.size() < 8 || sid[0] != 1 || sid[1] > 15 || sid.size() != 8 + 4 * std::size_t{sid[1]}) return std::nullopt;
  std::uint64_t authority = 0;
  for (std::size_t i = 2; i < 8; ++i) authority = authority << 8 | sid[i];
  std::string text = "S-1-" + std::to_string(authority);
  for (std::size_t i = 0; i < sid[1]; ++i) text += "-" + std::to_string(sub_authority(sid, i));
  return text;
}

bool is_logon_session_form(std::span<const std::uint8_t> sid) {
  constexpr std::uint8_t nt_authority[6] = {0, 0, 0, 0, 0, 5};
  // The length and count tests come before sub_authority, which reads bytes 8 to 11.
  return sid.size() == 20 && sid[0] == 1 && sid[1] == 3 && std::equal(sid.begin() + 2, sid.begin() + 8, nt_authority) &&
         sub_authority(sid, 0) == 5;
}

std::optional<std::vector<std::uint8_t>> kept_entry_sid(EntryKind kind, PrincipalClass principal,
                                                        std::span<const std::uint8_t> sid) {
  if (principal != PrincipalClass::Other) return std::nullopt;
  const auto text = windows_sid_text(sid);
  const bool keep =
      text && ((kind == EntryKind::Allowed && (*text == kAllApplicationPackages || *text == kRuntimeCapability)) ||
               (kind == EntryKind::Denied && sid.size() == 12 && *text == kEveryone));
  if (!keep) return std::nullopt;
  return std::vector<std::uint8_t>(sid.begin(), sid.end());
}

}  // namespace vorn::protection
