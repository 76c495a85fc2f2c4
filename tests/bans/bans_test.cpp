/*
 * Tests the address ban list and the per-device rate limiter against a manual clock that starts at
 * kStart. BanListTest hands BanList a lambda that returns settings_, so a test can change the
 * settings between failures. FailTimes records n failures that must not ban and advances the clock
 * by step after each one. The defaults are 5 failures within 10 minutes, banning for 15 minutes.
 */
#include "bans/bans.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/text.h"

namespace pw::bans {
namespace {

using namespace std::chrono_literals;

// Fills only the three ban fields; SettingsFrom turns them into a count and two minute durations.
model::Settings Values(int64_t maxFailures, int64_t windowMinutes, int64_t banMinutes) {
  model::Settings s;
  s.BanMaxFailures = maxFailures;
  s.BanWindowMinutes = windowMinutes;
  s.BanMinutes = banMinutes;
  return s;
}

const TimePoint kStart = FromUnixMillis(1772715600000);  // 2026-03-05 13:00 UTC

BanSettings Defaults() {
  return SettingsFrom(Values(5, 10, 15));
}

class BanListTest : public ::testing::Test {
 protected:
  ManualClock clock_{kStart};
  BanSettings settings_ = Defaults();
  // The lambda reads settings_ at each call rather than at construction, so later assignments in a
  // test take effect.
  BanList bans_{[this] { return settings_; }, clock_};

  void FailTimes(const std::string& ip, int n, Duration step = 1s) {
    for (int i = 0; i < n; ++i) {
      EXPECT_FALSE(bans_.Fail(ip).banned) << ip << " failure " << i + 1;
      clock_.Advance(step);
    }
  }
};

TEST(BanSettingsFrom, ZeroOrLessCountsAsOne) {
  struct Case {
    int64_t maxFailures, window, length;
    int64_t wantMax;
    Duration wantWindow, wantLength;
  } cases[] = {
      {5, 10, 15, 5, 10min, 15min},
      {0, 0, 0, 1, 1min, 1min},
      {-3, -1, -7, 1, 1min, 1min},
      {1, 1, 1, 1, 1min, 1min},
  };
  for (const auto& c : cases) {
    auto s = SettingsFrom(Values(c.maxFailures, c.window, c.length));
    EXPECT_EQ(s.maxFailures, c.wantMax);
    EXPECT_EQ(s.window, c.wantWindow);
    EXPECT_EQ(s.length, c.wantLength);
  }
  // Absurd values must not overflow the ban end.
  auto huge = SettingsFrom(Values(5, INT64_MAX, INT64_MAX));
  // A length built from INT64_MAX minutes still adds to kStart without wrapping to an earlier
  // time.
  EXPECT_GT(kStart + huge.length, kStart);
}

TEST_F(BanListTest, FifthFailureWithinTheWindowBansForTheBanLength) {
  // Failures at 0, 2, 4 and 6 min; the fifth, at 8 min, lies within 10 min of the first and bans
  // until now + 15 min.
  FailTimes("192.168.1.50", 4, 2min);  // four failures spread over eight minutes
  EXPECT_FALSE(bans_.Banned("192.168.1.50").banned);
  auto s = bans_.Fail("192.168.1.50");
  ASSERT_TRUE(s.banned);
  EXPECT_EQ(s.until, clock_.Now() + 15min);
  EXPECT_EQ(bans_.Banned("192.168.1.50").until, s.until);
  EXPECT_FALSE(bans_.Banned("192.168.1.51").banned) << "other addresses are not affected";
  // List maps each currently banned address to its ban end.
  EXPECT_EQ(bans_.List(), (std::map<std::string, TimePoint>{{"192.168.1.50", s.until}}));
}

TEST_F(BanListTest, FailuresOlderThanTheWindowAreDropped) {
  // Every fifth failure comes exactly ten minutes after the first of the
  // four before it: never five within the window.
  for (int i = 0; i < 20; ++i) {
    // Any five consecutive failures span 4 × 150 s = 600 s, exactly the window, so the oldest one
    // has already dropped out.
    EXPECT_FALSE(bans_.Fail("10.0.0.9").banned) << i;
    clock_.Advance(150s);
  }
  // Just inside the window the fifth counts.
  clock_.Set(kStart + 1h);
  // 4 × 149 s = 596 s is under the 600 s window, so all five failures count.
  FailTimes("10.0.0.8", 4, 149s);
  EXPECT_TRUE(bans_.Fail("10.0.0.8").banned);
}

TEST_F(BanListTest, SuccessClearsTheHistoryButNotABan) {
  FailTimes("10.0.0.1", 4);
  // Success erases the four counted failures, so the next failure counts as the first again.
  bans_.Success("10.0.0.1");
  EXPECT_FALSE(bans_.Fail("10.0.0.1").banned);

  FailTimes("10.0.0.2", 4);
  ASSERT_TRUE(bans_.Fail("10.0.0.2").banned);
  bans_.Success("10.0.0.2");
  EXPECT_TRUE(bans_.Banned("10.0.0.2").banned);
}

TEST_F(BanListTest, BanHoldsUpToAndIncludingItsEndThenExpiresLazily) {
  FailTimes("2001:db8::7", 4, 0s);
  auto s = bans_.Fail("2001:db8::7");
  ASSERT_TRUE(s.banned);
  // At exactly until the address is still banned; the first check after until removes the entry.
  clock_.Set(s.until);
  EXPECT_TRUE(bans_.Banned("2001:db8::7").banned) << "at the exact end";
  EXPECT_TRUE(bans_.List().empty()) << "List shows only bans that end after now";
  clock_.Set(s.until + 1ns);
  EXPECT_FALSE(bans_.Banned("2001:db8::7").banned);
  // The entry was removed at that check: going back in time does not revive it.
  clock_.Set(s.until);
  EXPECT_FALSE(bans_.Banned("2001:db8::7").banned);
}

TEST_F(BanListTest, ListSkipsExpiredBansWithoutRemovingThem) {
  FailTimes("10.0.0.1", 5 - 1, 0s);
  auto first = bans_.Fail("10.0.0.1");
  // At 10 min the first 15-minute ban has 5 min left; the second ban starts now, so 6 min later
  // only the second is running.
  clock_.Advance(10min);
  FailTimes("10.0.0.2", 4, 0s);
  auto second = bans_.Fail("10.0.0.2");
  clock_.Advance(6min);  // the first ban has ended, the second runs on
  EXPECT_EQ(bans_.List(), (std::map<std::string, TimePoint>{{"10.0.0.2", second.until}}));
  clock_.Set(first.until);
  EXPECT_TRUE(bans_.Banned("10.0.0.1").banned) << "expired entries were not removed by List";
}

TEST_F(BanListTest, UnbanLiftsTheBanAndTheHistory) {
  FailTimes("10.0.0.3", 4);
  ASSERT_TRUE(bans_.Fail("10.0.0.3").banned);
  bans_.Unban("10.0.0.3");
  EXPECT_FALSE(bans_.Banned("10.0.0.3").banned);
  EXPECT_TRUE(bans_.List().empty());

  FailTimes("10.0.0.4", 4);
  bans_.Unban("10.0.0.4");
  FailTimes("10.0.0.4", 4);  // counting starts afresh
}

TEST_F(BanListTest, SettingsAreReadAtEveryFailure) {
  // All-zero values become 1 failure, a 1-minute window and a 1-minute ban.
  settings_ = SettingsFrom(Values(0, 0, 0));
  auto s = bans_.Fail("10.0.0.5");
  ASSERT_TRUE(s.banned) << "a maximum of 0 counts as 1: the first failure bans";
  EXPECT_EQ(s.until, clock_.Now() + 1min);

  settings_ = Defaults();
  FailTimes("10.0.0.6", 2);
  settings_.maxFailures = 3;
  EXPECT_TRUE(bans_.Fail("10.0.0.6").banned) << "the lowered maximum applies at the next failure";

  // A new ban end replaces the earlier one.
  settings_.maxFailures = 1;
  settings_.length = 2h;
  auto renewed = bans_.Fail("10.0.0.5");
  EXPECT_EQ(bans_.Banned("10.0.0.5").until, renewed.until);
  EXPECT_EQ(renewed.until, clock_.Now() + 2h);
}

TEST_F(BanListTest, FailureTableIsBoundedButBansAreKept) {
  FailTimes("10.0.0.1", 4, 0s);  // partial count
  bans_.Fail("192.0.2.1");       // a few failures each for a banned one
  FailTimes("192.0.2.1", 3, 0s);
  ASSERT_TRUE(bans_.Fail("192.0.2.1").banned);

  // Up to the bound the partial count survives.
  for (size_t i = 0; i + 1 < MaxTrackedAddresses; ++i)
    bans_.Fail("198.18." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  // 10,000 tracked now (10.0.0.1 plus 9,999 others): one more empties the table.
  bans_.Fail("198.51.100.1");
  EXPECT_FALSE(bans_.Fail("10.0.0.1").banned) << "the partial count was forgotten";
  EXPECT_TRUE(bans_.Banned("192.0.2.1").banned) << "bans survive the clearing";
}

TEST_F(BanListTest, PartialCountSurvivesAtExactlyTheBound) {
  FailTimes("10.0.0.1", 4, 0s);
  for (size_t i = 0; i + 1 < MaxTrackedAddresses; ++i)
    bans_.Fail("198.18." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  EXPECT_TRUE(bans_.Fail("10.0.0.1").banned);
}

// 4 threads × 100 failures = 400 against a maximum of 400, so only one call may report a ban; the
// Banned and List calls run as readers alongside.
TEST_F(BanListTest, ConcurrentFailuresCountEveryOne) {
  settings_.maxFailures = 400;
  std::atomic<int> bannedSeen{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        if (bans_.Fail("10.9.9.9").banned) ++bannedSeen;
        (void)bans_.Banned("10.9.9.9");
        (void)bans_.List();
      }
    });
  // Clearing the vector joins every jthread before the count is read.
  threads.clear();
  EXPECT_EQ(bannedSeen.load(), 1) << "exactly the 400th failure bans";
}

// Per device, the first allowed call opens a 60 s window that admits limit calls; a limit of 0 or
// below means unlimited.
TEST(RateLimiter, FixedWindowPerDevice) {
  ManualClock clock(kStart);
  RateLimiter rl(clock);

  for (int i = 0; i < 100; ++i) EXPECT_TRUE(rl.Allow(1, 0)) << "limit 0 is unlimited";
  EXPECT_TRUE(rl.Allow(1, -5));

  // Device 7's window opens at this call; the 10 s advance shows the second call still falls in
  // the same window.
  EXPECT_TRUE(rl.Allow(7, 2));
  clock.Advance(10s);
  EXPECT_TRUE(rl.Allow(7, 2));
  EXPECT_FALSE(rl.Allow(7, 2));
  EXPECT_TRUE(rl.Allow(8, 2)) << "devices have their own windows";
  clock.Advance(49s);  // 59 s after the window opened
  EXPECT_FALSE(rl.Allow(7, 2));
  EXPECT_FALSE(rl.Allow(7, 2)) << "refused attempts do not extend or count";
  clock.Advance(1s);  // exactly 60 s: a new window
  EXPECT_TRUE(rl.Allow(7, 2));
  // The new window opened at this call, not at a clock minute.
  clock.Advance(30s);
  // 30 s into the window that opened at 60 s: this is its second allowed call, and the next window
  // opens at 120 s.
  EXPECT_TRUE(rl.Allow(7, 2));
  EXPECT_FALSE(rl.Allow(7, 2));
  clock.Advance(30s);
  EXPECT_TRUE(rl.Allow(7, 2));

  // A raised limit applies within the running window.
  EXPECT_TRUE(rl.Allow(7, 2));
  EXPECT_FALSE(rl.Allow(7, 2));
  // The limit is read at each call, so a limit of 3 lets the same window admit a third call.
  EXPECT_TRUE(rl.Allow(7, 3));
}

TEST(RateLimiter, ConcurrentCallsNeverExceedTheLimit) {
  ManualClock clock(kStart);
  RateLimiter rl(clock);
  std::atomic<int> allowed{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        if (rl.Allow(42, 250)) ++allowed;
    });
  threads.clear();
  // 800 attempts on one device with a limit of 250 and a stopped clock: exactly 250 succeed.
  EXPECT_EQ(allowed.load(), 250);
}

}  // namespace
}  // namespace pw::bans
