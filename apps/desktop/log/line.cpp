#include "log/line.hpp"

#include <fmt/format.h>

namespace vorn::desktop::log {
namespace {

struct UtcParts {
  int year;
  unsigned month, day;
  long hour, minute, second, millisecond;
};

UtcParts utc_parts(Clock::time_point time) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(time);
  const auto day = floor<days>(ms);
  const year_month_day date{day};
  const hh_mm_ss clock{ms - day};
  return UtcParts{static_cast<int>(date.year()),      static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()),  clock.hours().count(),
                  clock.minutes().count(),            static_cast<long>(clock.seconds().count()),
                  static_cast<long>(clock.subseconds().count())};
}

bool digits_at(std::string_view s, std::size_t at, std::size_t count) {
  for (std::size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

}  // namespace

std::string format_line(Clock::time_point time, Level level, std::string_view target,
                        std::string_view message) {
  const auto t = utc_parts(time);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z {:<5} {}: {}\n", t.year, t.month,
                     t.day, t.hour, t.minute, t.second, t.millisecond, level_name(level), target,
                     message);
}

std::string rotated_file_name(Clock::time_point time) {
  const auto t = utc_parts(time);
  return fmt::format("desktop_{:04}-{:02}-{:02}_{:02}-{:02}-{:02}.log", t.year, t.month, t.day,
                     t.hour, t.minute, t.second);
}

bool is_rotated_file_name(std::string_view name) {
  // desktop_YYYY-MM-DD_HH-MM-SS.log
  constexpr std::string_view prefix = "desktop_";
  constexpr std::string_view suffix = ".log";
  if (name.size() != prefix.size() + 19 + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  const auto stamp = name.substr(prefix.size(), 19);
  return digits_at(stamp, 0, 4) && stamp[4] == '-' && digits_at(stamp, 5, 2) && stamp[7] == '-' &&
         digits_at(stamp, 8, 2) && stamp[10] == '_' && digits_at(stamp, 11, 2) &&
         stamp[13] == '-' && digits_at(stamp, 14, 2) && stamp[16] == '-' && digits_at(stamp, 17, 2);
}

}  // namespace vorn::desktop::log
