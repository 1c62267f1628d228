/*
 * Checks a time value made of Unix seconds, nanoseconds and a UTC offset. Text in RFC 3339 or SQL
 * form, calendar fields and system clock values are converted to that value and back, and the
 * results are compared with fixed numbers. The offset affects only how the instant is written or
 * split into fields, not comparison. Edge cases cover the year 1 zero value, instants before 1970,
 * and differences too large for the duration type.
 */
#include "common/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

namespace ambervane::common {
namespace {

using std::chrono::nanoseconds;

// unix_seconds is the instant in UTC, and offset is in seconds, positive when local time is ahead
// of UTC.
struct ParseCase {
  std::string text;
  int64_t unix_seconds;
  int32_t nanos;
  int32_t offset;
  std::string written;  // RFC3339() of the parsed value
};

TEST(TimeTest, ParseRFC3339KeepsInstantAndOffset) {
  // The offset is subtracted to reach the instant: 12:30:45 at +01:00 is 1709296245 - 3600 =
  // 1709292645. Nanos count forward even before 1970, so half a second before the epoch is second
  // -1 plus 500000000. Writing back drops trailing zeros (.100 becomes .1), digits past the ninth
  // are not kept, and +00:00 becomes Z.
  const ParseCase cases[] = {
      {"2024-03-01T12:30:45Z", 1709296245, 0, 0, "2024-03-01T12:30:45Z"},
      {"2024-03-01T12:30:45.5+01:00", 1709292645, 500000000, 3600, "2024-03-01T12:30:45.5+01:00"},
      {"2024-03-01T12:30:45.123456789-07:30", 1709323245, 123456789, -27000,
       "2024-03-01T12:30:45.123456789-07:30"},
      {"2024-03-01T12:30:45.100Z", 1709296245, 100000000, 0, "2024-03-01T12:30:45.1Z"},
      {"2024-03-01T12:30:45.1234567891Z", 1709296245, 123456789, 0,
       "2024-03-01T12:30:45.123456789Z"},
      {"2024-03-01t12:30:45z", 1709296245, 0, 0, "2024-03-01T12:30:45Z"},
      {"2024-03-01T12:30:45+00:00", 1709296245, 0, 0, "2024-03-01T12:30:45Z"},
      {"2024-03-01T00:30:00+01:00", 1709249400, 0, 3600, "2024-03-01T00:30:00+01:00"},
      {"2000-02-29T23:59:59.000000001Z", 951868799, 1, 0, "2000-02-29T23:59:59.000000001Z"},
      {"1970-01-01T00:00:00Z", 0, 0, 0, "1970-01-01T00:00:00Z"},
      {"1969-12-31T23:59:59.5Z", -1, 500000000, 0, "1969-12-31T23:59:59.5Z"},
      {"0001-01-01T00:00:00Z", Time::kZeroUnix, 0, 0, "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59Z", 253402300799, 0, 0, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    auto t = Time::ParseRFC3339(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().message();
    EXPECT_EQ(t->UnixSeconds(), c.unix_seconds) << c.text;
    EXPECT_EQ(t->Nanos(), c.nanos) << c.text;
    EXPECT_EQ(t->Offset(), c.offset) << c.text;
    EXPECT_EQ(t->RFC3339(), c.written) << c.text;
  }
}

TEST(TimeTest, ParseRFC3339RejectsMalformed) {
  // Beyond the layout, the date must exist: 29 February passes in 2024 but not in 2023. Hour 24
  // and second 60 are refused instead of being carried over.
  const std::string cases[] = {
      "",
      "2024-03-01",
      "2024-03-01T12:30:45",        // no zone
      "2024-03-01 12:30:45Z",       // SQL separator
      "2024-03-01T12:30:45+0100",   // offset without colon
      "2024-03-01T12:30:45+01",     // offset without minutes
      "2024-03-01T12:30:45+24:00",  // offset hour
      "2024-03-01T12:30:45.Z",      // point without digits
      "2024-03-01T12:30:45Zjunk",
      " 2024-03-01T12:30:45Z",
      "24-03-01T12:30:45Z",
      "2024-3-01T12:30:45Z",
      "2024-02-30T00:00:00Z",
      "2023-02-29T00:00:00Z",
      "2024-13-01T00:00:00Z",
      "2024-00-01T00:00:00Z",
      "2024-03-00T00:00:00Z",
      "2024-03-01T24:00:00Z",
      "2024-03-01T12:60:00Z",
      "2024-03-01T12:30:60Z",
      "2024-03-01T12:3a:00Z",
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(Time::ParseRFC3339(text)) << "accepted: \"" << text << "\"";
  }
}

TEST(TimeTest, ZeroTime) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.RFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.SQL(), "0001-01-01 00:00:00");
  // The conversion stops at the earliest SysTime value instead of overflowing.
  EXPECT_EQ(zero.ToSys(), Time::SysTime::min());
  // A zero time seen in another zone is still the zero instant.
  EXPECT_TRUE(zero.In(3600).IsZero());
  EXPECT_EQ(zero.In(3600).RFC3339(), "0001-01-01T01:00:00+01:00");
  const Time now = Time::FromUnix(1709296245);
  // The gap of about 2023 years doesn't fit in 64-bit nanoseconds, which reach roughly 292 years,
  // so Sub clamps to the limit on the matching side.
  EXPECT_EQ(now.Sub(zero), nanoseconds::max());
  EXPECT_EQ(zero.Sub(now), nanoseconds::min());
}

TEST(TimeTest, SQLFormIsUTCWholeSeconds) {
  // Half past midnight at +01:00 is 23:30 UTC on the previous day, which in 2024 is 29 February.
  // SQL() drops the .75.
  auto t = Time::ParseRFC3339("2024-03-01T00:30:00.75+01:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->SQL(), "2024-02-29 23:30:00");

  auto back = Time::ParseSQL("2024-02-29 23:30:00");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Offset(), 0);
  // Only whole seconds can be compared, since the fraction was lost in the SQL text.
  EXPECT_EQ(back->UnixSeconds(), t->UnixSeconds());

  // ParseSQL accepts a fraction even though SQL() writes none.
  auto fraction = Time::ParseSQL("2024-02-29 23:30:00.25");
  ASSERT_TRUE(fraction);
  EXPECT_EQ(fraction->Nanos(), 250000000);

  for (const std::string bad : {"2024-02-29T23:30:00", "2024-02-29 23:30", "2024-02-29 23:30:00Z",
                                "2023-02-29 00:00:00", "2024-02-29 23:30:00 "}) {
    EXPECT_FALSE(Time::ParseSQL(bad)) << "accepted: \"" << bad << "\"";
  }
}

TEST(TimeTest, EqualityIgnoresOffset) {
  auto utc = Time::ParseRFC3339("2024-03-01T11:30:45Z");
  auto paris = Time::ParseRFC3339("2024-03-01T12:30:45+01:00");
  ASSERT_TRUE(utc && paris);
  EXPECT_EQ(*utc, *paris);
  // One nanosecond is enough to order two times whose offsets differ.
  EXPECT_LT(*utc, paris->Add(nanoseconds(1)));
}

TEST(TimeTest, AddAndSubCarryAcrossSeconds) {
  const Time t = Time::FromUnix(100, 0, 7200);
  // Going below zero nanoseconds borrows a second: 100 s minus 1 ns is 99 s plus 999999999 ns. The
  // offset is carried along unchanged.
  const Time before = t.Add(nanoseconds(-1));
  EXPECT_EQ(before.UnixSeconds(), 99);
  EXPECT_EQ(before.Nanos(), 999999999);
  EXPECT_EQ(before.Offset(), 7200);
  const Time after = t.Add(nanoseconds(2'500'000'000));
  EXPECT_EQ(after.UnixSeconds(), 102);
  EXPECT_EQ(after.Nanos(), 500000000);
  // 102.5 s minus 99.999999999 s is 2.500000001 s.
  EXPECT_EQ(after.Sub(before), nanoseconds(2'500'000'001));
  EXPECT_EQ(before.Sub(after), nanoseconds(-2'500'000'001));
}

TEST(TimeTest, SysRoundTrip) {
  // The negative values matter because C++ division truncates toward zero: -1 ns would otherwise
  // become second 0 with nanos -1, not second -1 with 999999999.
  for (int64_t ns : {int64_t{0}, int64_t{1709296245123456789}, int64_t{-1}, int64_t{-1500000000}}) {
    // The cast matches whatever tick SysTime uses, and the round trip is compared with the cast
    // value.
    const Time::SysTime sys{std::chrono::duration_cast<Time::SysTime::duration>(nanoseconds(ns))};
    const Time t = Time::FromSys(sys, 3600);
    EXPECT_EQ(t.ToSys(), sys) << ns;
    EXPECT_GE(t.Nanos(), 0) << ns;
    EXPECT_EQ(t.Offset(), 3600) << ns;
  }
}

TEST(TimeTest, CivilFieldsInOwnOffset) {
  auto t = Time::ParseRFC3339("2024-03-01T00:30:00+01:00");
  ASSERT_TRUE(t);
  // Fields follow the time's own offset, so the same instant is Friday 1 March here and Thursday
  // 29 February after UTC(). Weekday numbers run from Monday as 1 to Friday as 5 in these checks.
  const Time::Civil local = t->ToCivil();
  EXPECT_EQ(local.year, 2024);
  EXPECT_EQ(local.month, 3);
  EXPECT_EQ(local.day, 1);
  EXPECT_EQ(local.hour, 0);
  EXPECT_EQ(local.minute, 30);
  EXPECT_EQ(local.weekday, 5);  // Friday
  const Time::Civil utc = t->UTC().ToCivil();
  EXPECT_EQ(utc.month, 2);
  EXPECT_EQ(utc.day, 29);
  EXPECT_EQ(utc.hour, 23);
  EXPECT_EQ(utc.weekday, 4);
  EXPECT_EQ(Time().ToCivil().weekday, 1);  // 0001-01-01 was a Monday
}

TEST(TimeTest, FromCivilCarriesOverflowingFields) {
  struct Case {
    int64_t year;
    int month, day, hour;
    int32_t offset;
    std::string want;
  };
  // Unlike the parsers, FromCivil carries out-of-range fields: 30 February 2024 is one day past
  // the 29th and becomes 1 March, month 0 is December of the year before, and hour -1 falls on the
  // previous day. Hour 24 on 31 December carries through day, month and year. The fields are local
  // to the given offset, so the +01:00 case still reads midnight.
  const Case cases[] = {
      {2024, 2, 30, 3, 0, "2024-03-01T03:00:00Z"},
      {2024, 13, 1, 0, 0, "2025-01-01T00:00:00Z"},
      {2024, 0, 1, 0, 0, "2023-12-01T00:00:00Z"},
      {2024, 3, 1, -1, 0, "2024-02-29T23:00:00Z"},
      {2024, 12, 31, 24, 3600, "2025-01-01T00:00:00+01:00"},
      {1, 1, 1, 0, 0, "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    const Time t = Time::FromCivil(c.year, c.month, c.day, c.hour, 0, 0, 0, c.offset);
    EXPECT_EQ(t.RFC3339(), c.want) << c.year << "-" << c.month << "-" << c.day << " " << c.hour;
  }
  EXPECT_TRUE(Time::FromCivil(1, 1, 1, 0, 0, 0).IsZero());
}

}  // namespace
}  // namespace ambervane::common
