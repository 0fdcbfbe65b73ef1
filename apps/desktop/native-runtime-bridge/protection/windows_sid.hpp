#pragma once

// Windows security identifiers as the Windows build reads them from access
// entries: their text form, the logon-session form, and which entries' SIDs a
// summary keeps. Pure functions over the SID's bytes (revision, sub-authority
// count, six-byte big-endian authority, then little-endian 32-bit sub-authorities).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protection/summary.hpp"

namespace vorn::protection {

// "S-1-5-32-544"; nothing when the bytes are not one well-formed SID.
[[nodiscard]] std::optional<std::string> windows_sid_text(std::span<const std::uint8_t> sid);

// S-1-5-5-X-Y: 20 bytes, revision 1, three sub-authorities, the NT authority and a
// first sub-authority of 5.
[[nodiscard]] bool is_logon_session_form(std::span<const std::uint8_t> sid);

// The SID a summary keeps for an entry (the grants a repair may keep): an allowed
// entry of class Other for all application packages or the runtime's capability,
// a denied entry of class Other for Everyone (12 bytes). Nothing for the rest.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> kept_entry_sid(EntryKind kind, PrincipalClass principal,
                                                                      std::span<const std::uint8_t> sid);

}  // namespace vorn::protection
