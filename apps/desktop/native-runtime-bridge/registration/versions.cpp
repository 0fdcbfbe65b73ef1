/*
 * Parses version texts strictly and orders them. Parsing cuts the text at the first "-", reads
 * three numbers before it and checks each dotted identifier after it. Comparison goes through the
 * numbers, then the pre-release lists, and relies on parsing having refused empty identifiers and
 * leading zeros. The two text predicates parse both sides and answer false if either fails.
 */
#include "registration/versions.hpp"

#include <algorithm>
#include <charconv>

namespace vorn::registration {
namespace {

bool all_digits(std::string_view text) {
  // The empty test is needed because all_of is true for an empty range.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects a non-empty text, which callers establish first. "0" passes, "07" does not.
bool no_leading_zero(std::string_view digits) { return digits.size() == 1 || digits.front() != '0'; }

std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (!all_digits(text) || !no_leading_zero(text)) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone do not guarantee a fit: 18446744073709551616 is one past the 64-bit maximum, so
  // from_chars reports an error and the version is refused, not wrapped.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Keeps empty parts so that callers can refuse them: "1..2" gives "1", "" and "2", and an empty
// text gives one empty part. The parts are views into the caller's text.
std::vector<std::string_view> split_at_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const auto dot = text.find('.', at);
    parts.push_back(text.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (dot == std::string_view::npos) return parts;
    at = dot + 1;
  }
}

bool is_identifier(std::string_view id) {
  if (id.empty()) return false;
  const bool chars_ok = std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
  });
  // The leading zero rule applies to purely numeric identifiers: "01" is refused, "01a" is
  // accepted.
  return chars_ok && (!all_digits(id) || no_leading_zero(id));
}

std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  const bool a_numeric = all_digits(a);
  const bool b_numeric = all_digits(b);
  if (a_numeric && b_numeric) {
    // Without leading zeros the longer number is the greater one, so "9" sorts before "10" with no
    // conversion, and identifiers too large for 64 bits still compare correctly.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  // A numeric identifier sorts below one with letters or hyphens: "1" comes before "alpha".
  if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<RuntimeVersion> parse_version(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 128 || c == '+'; })) {
    return std::nullopt;
  }
  // Only the first "-" separates; later ones belong to identifiers, so "1.2.3-x-y" has the single
  // identifier "x-y".
  const auto dash = text.find('-');
  const std::string_view core = text.substr(0, dash);
  const auto numbers = split_at_dots(core);
  if (numbers.size() != 3) return std::nullopt;
  RuntimeVersion version;
  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto value = parse_number(numbers[i]);
    if (!value) return std::nullopt;
    *fields[i] = *value;
  }
  if (dash == std::string_view::npos) return version;
  for (const std::string_view id : split_at_dots(text.substr(dash + 1))) {
    if (!is_identifier(id)) return std::nullopt;  // a "-" at the very end gives one empty identifier
    version.pre_release.emplace_back(id);
  }
  return version;
}

std::strong_ordering compare_versions(const RuntimeVersion& a, const RuntimeVersion& b) {
  if (const auto c = a.major <=> b.major; c != 0) return c;
  if (const auto c = a.minor <=> b.minor; c != 0) return c;
  if (const auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // A release is greater than any of its pre-releases.
    return b.pre_release.size() == a.pre_release.size() ? std::strong_ordering::equal
           : a.pre_release.empty()                       ? std::strong_ordering::greater
                                                         : std::strong_ordering::less;
  }
  const std::size_t common = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (const auto c = compare_identifiers(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  // With the shared identifiers equal, the longer list is greater: 1.0.0-rc comes before
  // 1.0.0-rc.1.
  return a.pre_release.size() <=> b.pre_release.size();
}

bool version_greater(std::string_view a, std::string_view b) {
  const auto va = parse_version(a);
  const auto vb = parse_version(b);
  return va && vb && compare_versions(*va, *vb) == std::strong_ordering::greater;
}

// Not the negation of version_greater: for a text that does not parse both are false, so a caller
// that needs proof of order must pick the matching one.
bool version_not_greater(std::string_view a, std::string_view b) {
  const auto va = parse_version(a);
  const auto vb = parse_version(b);
  return va && vb && compare_versions(*va, *vb) != std::strong_ordering::greater;
}

}  // namespace vorn::registration
