/*
 * Converts between date-time text and a count of seconds and nanoseconds since 1970. Parsing
 * checks the fixed-width part by position, then the optional fraction, then takes everything left
 * as the offset, so trailing characters make the text invalid. Formatting splits the count back
 * into date and time and picks the shortest of the three fraction widths that loses nothing.
 */
#include "base/rfc3339.hpp"

#include <cstdio>

namespace quorvel::rfc3339 {
namespace {

using namespace std::chrono;

constexpr std::int64_t kMinSeconds = -62167219200;  // 0000-01-01T00:00:00Z
constexpr std::int64_t kMaxSeconds = 253402300799;  // 9999-12-31T23:59:59Z

// Reads exactly `count` decimal digits with no sign or space, and checks the bounds itself; `out`
// is meaningful only when it returns true.
bool digits(std::string_view s, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// The offset in minutes east of UTC that `rest` names, all of it.
std::optional<int> offset_minutes(std::string_view rest) {
  if (rest == "Z" || rest == "z" || rest == "UTC" || rest == " UTC") return 0;
  int hours = 0, minutes = 0;
  if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || !digits(rest, 1, 2, hours) || rest[3] != ':' ||
      !digits(rest, 4, 2, minutes) || hours > 23 || minutes > 59)
    return std::nullopt;
  // The sign covers hours and minutes together: "+05:30" gives 330 and "-00:30" gives -30.
  return (rest[0] == '+' ? 1 : -1) * (hours * 60 + minutes);
}

}  // namespace

Instant Instant::from(system_clock::time_point point) {
  // Rounding down keeps the fraction from going negative before 1970: a quarter second before the
  // epoch becomes -1 seconds and 750,000,000 nanos.
  const auto whole = floor<std::chrono::seconds>(point);
  return {whole.time_since_epoch().count(),
          static_cast<std::uint32_t>(duration_cast<nanoseconds>(point - whole).count())};
}

std::optional<Instant> parse(std::string_view s) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The size test comes before the first direct index; 20 is the 19 characters of date and time
  // plus at least one for the offset.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return std::nullopt;
  std::size_t pos = 19;
  std::uint32_t nanos = 0;
  if (s[pos] == '.') {
    const std::size_t start = ++pos;
    // The weight of the first digit: ".25" adds 200,000,000 and 50,000,000. After the ninth digit
    // it reaches zero, so further digits add nothing.
    std::uint32_t scale = 100'000'000;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) {
      nanos += static_cast<std::uint32_t>(s[pos] - '0') * scale;
      scale /= 10;
    }
    if (pos == start) return std::nullopt;
  }
  const auto offset = offset_minutes(s.substr(pos));
  if (!offset) return std::nullopt;
  const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  // A second of 60 is let through for leap seconds and rolls over: 23:59:60 equals 00:00:00 of the
  // next day.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const std::int64_t instant =
      (sys_days(date) + hours(hour) + minutes(minute) + seconds(second) - minutes(*offset)).time_since_epoch().count();
  // The offset can push a valid date out of range: 0000-01-01T00:00:00+01:00 falls in the year
  // before and is refused.
  if (instant < kMinSeconds || instant > kMaxSeconds) return std::nullopt;
  return Instant{instant, nanos};
}

std::string format(const Instant& instant) {
  const sys_seconds point{seconds(instant.seconds)};
  // Rounds down as well, so second -1 is 23:59:59 on 1969-12-31.
  const auto day = floor<days>(point);
  const year_month_day date{day};
  const hh_mm_ss time{point - day};
  char text[48];
  int length = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                             static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                             static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                             static_cast<int>(time.seconds().count()));
  // The coarsest unit is tried first: 250,000,000 nanos give ".250", 250,000 give ".000250" and
  // 1,500 give ".000001500".
  if (instant.nanos % 1'000'000 == 0 && instant.nanos != 0)
    length += std::snprintf(text + length, sizeof text - length, ".%03u", instant.nanos / 1'000'000);
  else if (instant.nanos % 1'000 == 0 && instant.nanos != 0)
    length += std::snprintf(text + length, sizeof text - length, ".%06u", instant.nanos / 1'000);
  else if (instant.nanos != 0) length += std::snprintf(text + length, sizeof text - length, ".%09u", instant.nanos);
  return std::string(text, static_cast<std::size_t>(length)) + "Z";
}

}  // namespace quorvel::rfc3339
