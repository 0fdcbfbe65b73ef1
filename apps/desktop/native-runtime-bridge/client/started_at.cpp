/*
 * Checks a timestamp in place, without converting it: digits reads the six numbers at fixed
 * offsets, then the separators, the ranges and the ending are tested in that order.
 */
#include "client/started_at.hpp"

#include <optional>

namespace vorn::client {
namespace {

// `count` digits at `at` as a number.
std::optional<unsigned> digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return value;
}

unsigned days_in_month(unsigned year, unsigned month) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // By this rule 2000 and 2004 are leap years and 1900 is not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

bool at(std::string_view text, std::size_t index, char c) { return index < text.size() && text[index] == c; }

}  // namespace

bool is_utc_rfc3339(std::string_view text) {
  const auto year = digits(text, 0, 4);
  const auto month = digits(text, 5, 2);
  const auto day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2);
  const auto minute = digits(text, 14, 2);
  const auto second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return false;
  if (!at(text, 4, '-') || !at(text, 7, '-') || !at(text, 10, 'T') || !at(text, 13, ':') || !at(text, 16, ':')) {
    return false;
  }
  // The month's range is tested first because days_in_month uses month - 1 as an index into its
  // table.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) return false;
  if (*hour > 23 || *minute > 59 || *second > 60) return false;
  std::size_t i = 19;
  if (at(text, i, '.')) {
    const std::size_t first = ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == first) return false;
  }
  // The Z must be the last character: without a fraction i is 19 and the size must be 20; with
  // ".25" i is 22 and the size must be 23.
  return i + 1 == text.size() && text[i] == 'Z';
}

}  // namespace vorn::client
