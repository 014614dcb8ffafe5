// RFC 3339 date-times as UTC instants with nanoseconds, from the year 0 to 9999. Read: a date, "T"
// (either case) or a space, the time with an optional fraction of any length (digits past the ninth
// are dropped), and an offset: "Z" (either case), "UTC" (after an optional space) or a signed
// "hh:mm". Written: UTC with "Z", the fraction only when it is not zero, as 3 digits for whole
// milliseconds, 6 for whole microseconds, else 9. Pure functions.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::rfc3339 {

struct Instant {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;   // below 1,000,000,000

  // The clock's time point (nanoseconds and all).
  static Instant from(std::chrono::system_clock::time_point point);
  auto operator<=>(const Instant&) const = default;
};

// Nothing when the text is no such date-time or its instant falls outside the years 0 to 9999.
std::optional<Instant> parse(std::string_view text);
std::string format(const Instant& instant);

}  // namespace quorvel::rfc3339
