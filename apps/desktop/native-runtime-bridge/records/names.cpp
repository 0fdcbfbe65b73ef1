/*
 * Judges the names and paths of payload and engine files by text alone, without touching the file
 * system. is_payload_path splits a path at "/" and gives each part to is_name_component, which
 * raises the stem with ICU to find device names. is_relative_name does its own split with looser
 * rules: it checks neither device names nor UTF-8, so "con.txt" passes there but not as a payload
 * path.
 */
#include "records/names.hpp"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <array>
#include <memory>

#include "records/forms.hpp"

namespace vorn::records {
namespace {

// "/" is left out because is_relative_name tests a whole name, separators included.
constexpr std::string_view kReservedCharacters = "\"*:<>?\\|";

bool has_reserved_character(std::string_view text) {
  for (char c : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would count
    // as control characters.
    if (static_cast<unsigned char>(c) < 0x20) return true;
    if (kReservedCharacters.find(c) != std::string_view::npos) return true;
  }
  return false;
}

// Expects upper case. "COM1" matches, but "COM", "COM0" and "COM10" do not.
bool is_device_name(std::string_view upper_stem) {
  if (upper_stem == "CON" || upper_stem == "PRN" || upper_stem == "AUX" || upper_stem == "NUL") return true;
  if (!upper_stem.starts_with("COM") && !upper_stem.starts_with("LPT")) return false;
  const auto tail = upper_stem.substr(3);
  if (tail.size() == 1) return tail[0] >= '1' && tail[0] <= '9';
  // U+00B9, U+00B2, U+00B3 in UTF-8.
  return tail == "\xc2\xb9" || tail == "\xc2\xb2" || tail == "\xc2\xb3";
}

struct CaseMapCloser {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

}  // namespace

std::optional<std::string> to_upper_full(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  // An empty text gives a present, empty string, which callers can tell from the failure value.
  if (text.empty()) return std::string();
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", 0, &status));
  if (U_FAILURE(status)) return std::nullopt;
  // Full upper case grows a text by at most three times (one code point to three).
  std::string out(text.size() * 3 + 4, '\0');
  const auto n = ucasemap_utf8ToUpper(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                      static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status) || n < 0) return std::nullopt;
  // Cuts off the unused buffer: "a.node" gets 22 bytes and keeps 6.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool is_name_component(std::string_view component) {
  if (component.empty() || component == "." || component == "..") return false;
  if (component.find(' ') != std::string_view::npos) return false;
  if (component.back() == '.') return false;
  if (has_reserved_character(component)) return false;
  // Without a dot, find gives npos and the whole component is the stem. "aux.tar.gz" gives "aux"
  // and is refused; ".env" gives an empty stem and passes.
  const auto stem = component.substr(0, component.find('.'));
  const auto upper = to_upper_full(stem);
  if (!upper) return false;
  return !is_device_name(*upper);
}

bool is_payload_path(std::string_view path) {
  if (path.empty() || path.size() > 240) return false;
  if (path.front() == '/' || path.front() == '\\') return false;
  std::size_t start = 0;
  while (true) {
    const auto end = path.find('/', start);
    const auto part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // An empty part fails here, which refuses both "a//b" and a trailing "/".
    if (!is_name_component(part)) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool is_relative_name(std::string_view name) {
  if (name.empty() || name.size() > 240) return false;
  if (name.front() == '/' || name.front() == '\\' || name.back() == '/') return false;
  if (has_reserved_character(name)) return false;
  std::size_t start = 0;
  while (true) {
    const auto end = name.find('/', start);
    const auto part = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;  // also catches "//"
    if (part.find(' ') != std::string_view::npos || part.back() == '.') return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace vorn::records
