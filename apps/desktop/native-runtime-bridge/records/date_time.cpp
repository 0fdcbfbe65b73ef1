/*
 * Parses a date-time in one left-to-right pass without backtracking. A single Cursor is handed
 * from full_date to full_time, and each step reads from where the last one stopped, so the order
 * of the calls is the grammar itself. Range checks happen as soon as a field is read, and the
 * first failure ends the parse.
 */
#include "records/date_time.hpp"

#include <cstddef>

namespace vorn::records {
namespace {

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  // Exactly `count` ASCII digits as a number, or -1.
  int digits(std::size_t count) {
    // at_ never exceeds the text's size, so this subtraction cannot wrap below zero.
    if (text_.size() - at_ < count) return -1;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[at_ + i];
      if (c < '0' || c > '9') return -1;
      value = value * 10 + (c - '0');
    }
    // The position moves only on success; a failed read leaves the cursor where it was.
    at_ += count;
    return value;
  }

  // One byte, compared without ASCII letter case.
  bool take(char wanted) {
    if (at_ >= text_.size()) return false;
    char c = text_[at_];
    // Only the input byte is raised to upper case, so callers must pass letters as capitals:
    // take('Z') accepts "z", but take('z') would match nothing.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != wanted) return false;
    ++at_;
    return true;
  }

  bool take_digit_run() {
    const std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    return at_ > start;
  }

  [[nodiscard]] bool done() const { return at_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// 2000 is a leap year, 1900 is not.
bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must already be 1 to 12, as full_date ensures, or the index leaves the table.
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

bool full_date(Cursor& c, DateTimeParts& out) {
  out.year = c.digits(4);
  if (out.year < 0 || !c.take('-')) return false;
  out.month = c.digits(2);
  if (out.month < 1 || out.month > 12 || !c.take('-')) return false;
  out.day = c.digits(2);
  return out.day >= 1 && out.day <= days_in_month(out.year, out.month);
}

// hour ":" minute, the shape of both the time's start and a numeric offset.
bool hour_minute(Cursor& c, int& hour, int& minute) {
  hour = c.digits(2);
  if (hour < 0 || hour > 23 || !c.take(':')) return false;
  minute = c.digits(2);
  return minute >= 0 && minute <= 59;
}

bool full_time(Cursor& c, DateTimeParts& out) {
  if (!hour_minute(c, out.hour, out.minute) || !c.take(':')) return false;
  out.second = c.digits(2);
  if (out.second < 0 || out.second > 60) return false;
  // Without a "." the cursor stays put and parsing goes on; a "." with no digit after it fails.
  if (c.take('.') && !c.take_digit_run()) return false;
  if (c.take('Z')) return true;
  const bool east = c.take('+');
  if (!east && !c.take('-')) return false;
  int hours = 0;
  int minutes = 0;
  if (!hour_minute(c, hours, minutes)) return false;
  // "-05:30" gives -(5 * 60 + 30) = -330. The "Z" branch returns earlier and leaves the default 0.
  out.offset_minutes = (east ? 1 : -1) * (hours * 60 + minutes);
  return true;
}

}  // namespace

std::optional<DateTimeParts> parse_rfc3339_date_time(std::string_view text) {
  Cursor c(text);
  DateTimeParts parts;
  // done() refuses trailing text, and fields filled before a failure are dropped with parts.
  if (!(full_date(c, parts) && c.take('T') && full_time(c, parts) && c.done())) return std::nullopt;
  return parts;
}

bool is_rfc3339_date_time(std::string_view text) { return parse_rfc3339_date_time(text).has_value(); }

}  // namespace vorn::records
