#pragma once

// Name rules for the files a runtime payload or an engine folder lists. The payload is
// unpacked on Windows as well, so its names keep the Windows limits (device names,
// reserved characters, trailing dots) on every build.

#include <optional>
#include <string>
#include <string_view>

namespace vorn::records {

// Full Unicode upper case (root locale, so "ß" becomes "SS") of a UTF-8 text; nothing
// when the text is not valid UTF-8.
[[nodiscard]] std::optional<std::string> to_upper_full(std::string_view text);

// One component of a payload path, and the application version of a manifest:
// not empty, ".", ".." or ending in "."; no space, no character below U+0020 and none
// of " * : < > ? \ |; and a stem (text before the first ".") that in upper case is no
// Windows device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9 and the superscript digits
// ¹ ² ³ after COM or LPT).
[[nodiscard]] bool is_name_component(std::string_view component);

// A payload path relative to the payload folder: 1 to 240 bytes, not beginning with
// "/" or a backslash, and every "/"-separated component a name component.
[[nodiscard]] bool is_payload_path(std::string_view path);

// A name in an engine folder's sums list: 1 to 240 bytes; neither "/" nor a backslash
// first; no "/" last; no "//"; every component neither empty, "." nor "..", without a
// space and not ending in "."; no character below U+0020 and none of " * : < > ? \ |.
[[nodiscard]] bool is_relative_name(std::string_view name);

}  // namespace vorn::records
