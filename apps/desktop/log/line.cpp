/*
 * Builds the text of one log record and the names of rotated log files, and recognises those names
 * again. Both builders split the time with the same UTC helper, so line stamps and file names
 * follow one clock. The name builder and the name check must agree on the layout: a file whose
 * name fails the check is no longer counted or deleted by the rotation.
 */
#include "log/line.hpp"

#include <fmt/format.h>

#include <iterator>

namespace vorn::desktop::log {
namespace {

struct UtcParts {
  int year;
  unsigned month, day;
  long hour, minute, second, millisecond;
};

UtcParts utc_parts(Clock::time_point time) {
  using namespace std::chrono;
  // floor rounds towards the past even before 1970, so the time left after taking off the day is
  // never negative.
  const auto ms = floor<milliseconds>(time);
  const auto day = floor<days>(ms);
  const year_month_day date{day};
  const hh_mm_ss clock{ms - day};
  return UtcParts{static_cast<int>(date.year()),      static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()),  clock.hours().count(),
                  clock.minutes().count(),            static_cast<long>(clock.seconds().count()),
                  static_cast<long>(clock.subseconds().count())};
}

// The caller makes sure that at + count is within the text; there is no bounds check here.
bool digits_at(std::string_view s, std::size_t at, std::size_t count) {
  for (std::size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Appends the message with every C0 control character escaped: a line feed or
// carriage return in a page's message, a path or an operating-system text would
// otherwise start a line of its own that reads like one of the program's records.
void append_escaped(std::string& out, std::string_view message) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Start of the run of ordinary bytes not yet copied; each escape copies the run before it and
  // moves this past the escaped byte.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < message.size(); ++i) {
    // As a signed char, a UTF-8 byte of 0x80 or more would be negative and be taken for a control
    // character.
    const auto c = static_cast<unsigned char>(message[i]);
    if (c >= 0x20) continue;
    out.append(message.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // Two hex digits, high half first: 0x1b gives 1 and 11, written as \x1b.
      default:
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(message.substr(plain));
}

}  // namespace

std::string format_line(Clock::time_point time, Level level, std::string_view target,
                        std::string_view message) {
  const auto t = utc_parts(time);
  std::string line;
  line.reserve(32 + target.size() + message.size());
  fmt::format_to(std::back_inserter(line), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z {:<5} {}: ", t.year,
                 t.month, t.day, t.hour, t.minute, t.second, t.millisecond, level_name(level), target);
  append_escaped(line, message);
  line += '\n';
  return line;
}

// Fields are zero-padded and run from year to second, so sorting the names as text sorts them by
// time.
std::string rotated_file_name(Clock::time_point time) {
  const auto t = utc_parts(time);
  return fmt::format("desktop_{:04}-{:02}-{:02}_{:02}-{:02}-{:02}.log", t.year, t.month, t.day,
                     t.hour, t.minute, t.second);
}

bool is_rotated_file_name(std::string_view name) {
  // desktop_YYYY-MM-DD_HH-MM-SS.log
  constexpr std::string_view prefix = "desktop_";
  constexpr std::string_view suffix = ".log";
  // The length must be exactly 8 + 19 + 4 = 31 before the fixed positions below are read. Only
  // digits and separators are checked, not ranges, so a month of 99 passes.
  if (name.size() != prefix.size() + 19 + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  const auto stamp = name.substr(prefix.size(), 19);
  return digits_at(stamp, 0, 4) && stamp[4] == '-' && digits_at(stamp, 5, 2) && stamp[7] == '-' &&
         digits_at(stamp, 8, 2) && stamp[10] == '_' && digits_at(stamp, 11, 2) &&
         stamp[13] == '-' && digits_at(stamp, 14, 2) && stamp[16] == '-' && digits_at(stamp, 17, 2);
}

}  // namespace vorn::desktop::log
