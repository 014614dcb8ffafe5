/*
 * Checks reading RFC 3339 timestamps into an Instant and writing them back in UTC. Most cases go
 * through both parse and format, so the table shows the normalised form beside the input; the last
 * test compares instants directly and builds one from a system clock time.
 */
#include "base/rfc3339.hpp"

#include <gtest/gtest.h>

namespace quorvel::rfc3339 {
namespace {

struct ReadCase {
  std::string_view text;
  std::optional<std::string_view> written;  // nothing: unreadable
};
constexpr ReadCase kReadCases[] = {
    {"2025-03-01T08:00:00+08:00", "2025-03-01T00:00:00Z"},  // an offset is moved to UTC
    {"2025-03-01T12:00:00.5Z", "2025-03-01T12:00:00.500Z"},
    {"2025-03-01T12:00:00.000001Z", "2025-03-01T12:00:00.000001Z"},
    {"2025-03-01T12:00:00.123456789Z", "2025-03-01T12:00:00.123456789Z"},
    {"2025-03-01T12:00:00.1234567891Z", "2025-03-01T12:00:00.123456789Z"},  // past the ninth digit dropped
    {"2025-03-01T12:00:00.000Z", "2025-03-01T12:00:00Z"},                   // a zero fraction is not written
    {"2025-03-01T12:00:00.120000Z", "2025-03-01T12:00:00.120Z"},
    {"2025-03-01t12:00:00z", "2025-03-01T12:00:00Z"},
    {"2025-03-01 12:00:00UTC", "2025-03-01T12:00:00Z"},
    {"2025-03-01 12:00:00 UTC", "2025-03-01T12:00:00Z"},
    {"2025-03-01T00:30:00-01:00", "2025-03-01T01:30:00Z"},
    {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
    {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
    {"1969-12-31T23:59:59.250Z", "1969-12-31T23:59:59.250Z"},  // before 1970
    {"2025-03-01T12:00:00", std::nullopt},                     // no offset
    {"2025-03-01T12:00:00+0800", std::nullopt},
    {"2025-03-01T12:00:00.Z", std::nullopt},
    {"2025-02-30T12:00:00Z", std::nullopt},
    {"2025-03-01T24:00:00Z", std::nullopt},
    {"2025-03-01T12:00:00Z ", std::nullopt},
    {"2025-03-01T12:00:00utc", std::nullopt},
    {"0000-01-01T00:00:00+01:00", std::nullopt},  // before the year 0 in UTC
    {"9999-12-31T23:59:59-01:00", std::nullopt},  // after 9999 in UTC
    {"2025-3-01T12:00:00Z", std::nullopt},
};

TEST(Rfc3339, ReadsWithOffsetsAndWritesUtcWithTheShortestFraction) {
  for (const auto& c : kReadCases) {
    const auto instant = parse(c.text);
    // Stops at a mismatch, because the next line reads c.written whenever the parse succeeded.
    ASSERT_EQ(instant.has_value(), c.written.has_value()) << c.text;
    if (instant) EXPECT_EQ(format(*instant), *c.written) << c.text;
  }
}

TEST(Rfc3339, InstantsCompareByTime) {
  EXPECT_LT(*parse("2025-03-01T12:00:00Z"), *parse("2025-03-01T12:00:00.000000001Z"));
  EXPECT_EQ(*parse("2025-03-01T20:00:00+08:00"), *parse("2025-03-01T12:00:00Z"));
  // 1740830400 seconds after the epoch is 2025-03-01 at noon UTC. The 250 microseconds need six
  // digits, which gives .000250.
  const auto point =
      std::chrono::system_clock::time_point(std::chrono::seconds(1'740'830'400)) + std::chrono::microseconds(250);
  EXPECT_EQ(format(Instant::from(point)), "2025-03-01T12:00:00.000250Z");
}

}  // namespace
}  // namespace quorvel::rfc3339
