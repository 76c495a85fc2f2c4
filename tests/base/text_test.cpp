/*
 * Tests the text helpers: quoting with escapes, the list and split forms, trimming and ASCII case
 * handling, and duration text. It also covers local date and time formats under a fixed Berlin
 * zone, RFC 3339 formatting and parsing, and Unix conversions that clamp to kLatestTime.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include "support/tz.h"

namespace pw {
namespace {

using namespace std::chrono;

TEST(Text, QuoteMatchesTheMessageForm) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("\x01\x1f\x7f", 3), R"("\x01\x1f\x7f")"},
      {"Grüße €", R"("Grüße €")"},
      {"\xff\xc3", R"("\xff\xc3")"},
      {"\xc2\xad|\xc2\xa0", R"("\u00ad|\u00a0")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Text, ListAndSplit) {
  EXPECT_EQ(ListText({}), "[]");
  EXPECT_EQ(ListText({"a@b.de", "c@d.de"}), "[a@b.de c@d.de]");
  EXPECT_EQ(Split("a, b", ", "), (std::vector<std::string>{"a", "b"}));
  // Splitting empty text yields one empty element, not an empty list.
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
}

TEST(Text, TrimAndCase) {
  EXPECT_EQ(TrimSpace("  \t Drucker 1\r\n"), "Drucker 1");
  // Non-ASCII spaces at either end are trimmed as well.
  EXPECT_EQ(TrimSpace("\xc2\xa0x\xe3\x80\x80"), "x");
  EXPECT_EQ(TrimSpace("x\xc3"), "x\xc3");  // a stray byte is kept, not eaten
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_TRUE(EqualFoldASCII("Drucker", "dRUCKER"));
  EXPECT_FALSE(EqualFoldASCII("Drucker", "Drucke"));
  // Only ASCII letters change case; Ä stays upper case.
  EXPECT_EQ(ToLowerASCII("A@Ä.DE"), "a@Ä.de");
}

TEST(Text, DurationTextCases) {
  // Below a minute, one unit is shown with a trimmed fraction; from a minute on, h, m and s appear
  // with zero parts kept, so 90min gives 1h30m0s.
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},           {1ns, "1ns"}, {1500ns, "1.5µs"},    {250ms, "250ms"},
      {1500ms, "1.5s"},      {45s, "45s"}, {2min, "2m0s"},       {90min, "1h30m0s"},
      {26h + 3s, "26h0m3s"}, {-1s, "-1s"}, {90500ms, "1m30.5s"}, {1001ms, "1.001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.d), c.want);
}

class LocalTimes : public ::testing::Test {
 protected:
  testing::ScopedTZ tz_{"Europe/Berlin"};
};

TEST_F(LocalTimes, GermanAndLogForms) {
  TimePoint t = FromLocal(2026, 3, 5, 14, 7, 9);
  EXPECT_EQ(GermanDate(t), "05.03.2026");
  EXPECT_EQ(GermanDateTimeShort(t), "05.03. 14:07");
  EXPECT_EQ(DateISO(t), "2026-03-05");
  EXPECT_EQ(Date8(t), "20260305");
  EXPECT_EQ(DateTimeText(t), "2026-03-05 14:07:09");
  EXPECT_EQ(TimeHM(t), "14:07");
  // March falls in standard time (+0100) and July in summer time (+0200).
  EXPECT_EQ(RFC5322Date(t), "Thu, 05 Mar 2026 14:07:09 +0100");
  EXPECT_EQ(RFC5322Date(FromLocal(2026, 7, 1, 8)), "Wed, 01 Jul 2026 08:00:00 +0200");
}

TEST_F(LocalTimes, RFC3339WithOffsetAndTrimmedFraction) {
  TimePoint t = FromLocal(2025, 3, 4, 9, 15, 2);
  EXPECT_EQ(RFC3339(t), "2025-03-04T09:15:02+01:00");
  EXPECT_EQ(RFC3339(t + 123ms), "2025-03-04T09:15:02.123+01:00");
  EXPECT_EQ(RFC3339(t + 1ns), "2025-03-04T09:15:02.000000001+01:00");
  EXPECT_EQ(RFC3339Seconds(t + 123ms), "2025-03-04T09:15:02+01:00");
  EXPECT_EQ(RFC3339(FromLocal(2025, 8, 1, 0)), "2025-08-01T00:00:00+02:00");
  // The epoch shown in Berlin time, one hour ahead of UTC.
  EXPECT_EQ(RFC3339(TimePoint{}), "1970-01-01T01:00:00+01:00");
  // Switching to UTC mid-test changes the offset to Z and moves the hour back by one.
  testing::ScopedTZ utc("UTC");
  EXPECT_EQ(RFC3339(t), "2025-03-04T08:15:02Z");
}

TEST(Text, ParseRFC3339) {
  struct Case {
    const char* in;
    int64_t unixNanos;  // -1: must fail
  } cases[] = {
      {"2025-03-04T09:15:02.123+01:00", 1741076102123000000},
      {"2025-03-04T08:15:02.123Z", 1741076102123000000},
      {"2025-03-04T03:15:02.123-05:00", 1741076102123000000},
      {"1970-01-01T00:00:00.000000001Z", 1},
      {"1970-01-01T00:00:00Z", 0},
      {"0001-01-01T00:00:00Z", -1},                                      // outside what the clock can hold
      {"9999-12-31T23:59:59Z", kLatestTime.time_since_epoch().count()},  // "never": held, not wrapped
      {"2261-12-31T23:59:59Z", kLatestTime.time_since_epoch().count() - 1000000000},
      {"2025-03-04 09:15:02Z", -1},
      {"2025-02-29T00:00:00Z", -1},
      {"2025-03-04T09:15:02", -1},
      {"2025-03-04T09:15:02.Z", -1},
      {"2025-03-04T09:15:02+0100", -1},
      {"2025-03-04T09:15:02Zx", -1},
      {"", -1},
  };
  // The first three inputs name one instant in three offsets and give the same count. The rejected
  // forms are a space instead of T, 29 February in a non-leap year, a missing offset, an empty
  // fraction, an offset without a colon and trailing text.
  for (const auto& c : cases) {
    auto r = ParseRFC3339(c.in);
    if (c.unixNanos < 0) {
      EXPECT_FALSE(r.has_value()) << c.in;
    } else {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(r->time_since_epoch().count(), c.unixNanos) << c.in;
    }
  }
}

TEST(Text, UnixMillisDropsSubMillisecond) {
  TimePoint t(1741076102123456789ns);
  // The 456789 ns below the millisecond are dropped.
  EXPECT_EQ(UnixMillis(t), 1741076102123);
  EXPECT_EQ(FromUnixMillis(1741076102123).time_since_epoch(), 1741076102123ms);
  // The conversion rounds down, so -1 ns gives -1 ms, not 0.
  EXPECT_EQ(UnixMillis(TimePoint(-1ns)), -1);
  // Stored values beyond what the clock holds stay far ahead, never wrap.
  EXPECT_EQ(FromUnixMillis(253402300799000), kLatestTime);  // 9999-12-31
  EXPECT_EQ(FromUnixMillis(INT64_MAX), kLatestTime);
  // At the low end the result stays below the epoch instead of wrapping.
  EXPECT_LT(FromUnixMillis(INT64_MIN), TimePoint{});
  EXPECT_EQ(FromUnixSeconds(253402300799), kLatestTime);
  EXPECT_EQ(FromUnixSeconds(1741076102).time_since_epoch(), 1741076102s);
}

}  // namespace
}  // namespace pw
