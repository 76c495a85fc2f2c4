/*
 * Exercises the store's mail log, daily and total statistics and the unknown-sender table through
 * the fixture's store and its settable clock, and checks some results directly in the database
 * through RawDb. Small builders make log entries and unknown senders, and Subjects reduces a
 * result list to its subjects so a whole newest-first order can be compared in one expectation.
 * Most tests seed rows with AddLog or Enqueue, move the clock, then query; table-driven cases run
 * one query with varied filters. Together they pin down the filter rules, limits, local calendar
 * days and what purging keeps.
 */
#include <gtest/gtest.h>

#include "base/text.h"
#include "store/json.h"
#include "store/log_filter.h"
#include "store/raw_db.h"
#include "store/store.h"
#include "support/store_fixture.h"
#include "support/tz.h"

namespace pw::store {
namespace {

using testing::ByQuery;
using testing::ByStatus;
using testing::Filter;
using testing::RawDb;
using testing::StoreFixture;

// Sets only status, subject and device; the zero Time left in place makes AddLog stamp the row
// with the store's clock, as the first test checks.
model::LogEntry Entry(std::string status, std::string subject = "", int64_t device = 0) {
  model::LogEntry e;
  e.Status = std::move(status);
  e.Subject = std::move(subject);
  e.DeviceID = device;
  return e;
}

// Empty strings stand for fields a sighting did not report; UnknownSenders shows that a later
// empty field keeps the earlier value while Reason is replaced.
model::UnknownSender Unknown(std::string ip, std::string helo = "", std::string user = "", std::string from = "",
                             std::string reason = "") {
  model::UnknownSender u;
  u.IP = std::move(ip);
  u.Helo = std::move(helo);
  u.Username = std::move(user);
  u.From = std::move(from);
  u.Reason = std::move(reason);
  return u;
}

// Keeps the store's order, so a case checks membership and ordering at once.
std::vector<std::string> Subjects(const std::vector<model::LogEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.Subject);
  return out;
}

// LogRejected stores status rejected whatever status the entry carries and drops the request id,
// but keeps the given time, error and client IP.
TEST_F(StoreFixture, AddLogAndLogRejected) {
  Context ctx;
  model::LogEntry e = Entry("sent", "Test");
  e.RequestID = "req-1";
  e.ClientIP = "10.0.0.9";
  ASSERT_TRUE(store().AddLog(ctx, e));
  e.Time = FromLocal(2026, 3, 1, 8, 0, 0);
  e.Status = "sent";
  e.Error = "Relaying verweigert";
  ASSERT_TRUE(store().LogRejected(ctx, e));

  auto all = store().LogEntries(ctx, {});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  // The expected time is cut to whole milliseconds, the precision the stored time comes back with.
  EXPECT_EQ((*all)[0].Time, FromUnixMillis(UnixMillis(clock().Now())));  // zero time → the store's clock
  EXPECT_EQ((*all)[0].Status, "sent");
  EXPECT_EQ((*all)[0].RequestID, "req-1");
  EXPECT_EQ((*all)[1].Time, FromLocal(2026, 3, 1, 8, 0, 0));
  EXPECT_EQ((*all)[1].Status, "rejected");
  // Empty although e still carried req-1 when LogRejected was called.
  EXPECT_EQ((*all)[1].RequestID, "");
  EXPECT_EQ((*all)[1].Error, "Relaying verweigert");
  EXPECT_EQ((*all)[1].ClientIP, "10.0.0.9");
}

// Inserts 5200 rows straight through SQL with time i and subject 's'||i, so s5200 is the newest
// row.
TEST_F(StoreFixture, LogEntriesLimits) {
  RawDb raw(dbPath());
  ASSERT_EQ(raw.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<5200) "
                     "INSERT INTO maillog(time, status, subject) SELECT i, 'sent', 's'||i FROM n"),
            "");
  // Outside export, a limit from 1 to 5000 is used as is, while 0, negatives and anything above
  // 5000 fall back to 500; with export set, 0 or 100001 return all 5200 rows and a small positive
  // limit still applies.
  struct Case {
    int64_t limit;
    bool exp;
    size_t want;
  } cases[] = {
      {0, false, 500},    {20000, false, 500}, {-1, false, 500},     {8, false, 8}, {5000, false, 5000},
      {5001, false, 500}, {0, true, 5200},     {100001, true, 5200}, {7, true, 7},
  };
  for (const auto& c : cases) {
    LogFilter f;
    f.Limit = c.limit;
    f.Export = c.exp;
    auto rows = store().LogEntries(Context(), f);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), c.want) << c.limit << " export=" << c.exp;
    // Checked in every case, so even a limit of 7 keeps the newest rows rather than the oldest.
    EXPECT_EQ(rows->front().Subject, "s5200");  // newest first
  }
}

// The query is a plain case-insensitive substring: % and _ are not wildcards, a backslash matches
// itself, surrounding whitespace is trimmed, a blank query matches every row, and SQL text simply
// matches nothing.
TEST_F(StoreFixture, LogSearchTakesTheQueryLiterally) {
  Context ctx;
  for (const char* s : {"100% sicher", "1000 Seiten", "a_b", "axb", "C:\\pfad", "C:pfad", "GROSS"})
    ASSERT_TRUE(store().AddLog(ctx, Entry("sent", s)));
  // Worked case: as a wildcard "_" would match all seven subjects, yet only a_b comes back, and
  // "%" finds only the subject with a literal percent sign.
  struct Case {
    const char* query;
    std::vector<std::string> want;  // newest first
  } cases[] = {
      {"100%", {"100% sicher"}},
      {"%", {"100% sicher"}},
      {"a_b", {"a_b"}},
      {"_", {"a_b"}},
      {"\\", {"C:\\pfad"}},
      {"  a_b\t", {"a_b"}},
      {"gross", {"GROSS"}},
      {"   ", {"GROSS", "C:pfad", "C:\\pfad", "axb", "a_b", "1000 Seiten", "100% sicher"}},
      {"'; DROP TABLE maillog; --", {}},
  };
  for (const auto& c : cases) {
    LogFilter f;
    f.Query = c.query;
    auto rows = store().LogEntries(ctx, f);
    ASSERT_TRUE(rows) << c.query;
    EXPECT_EQ(Subjects(*rows), c.want) << c.query;
  }

  // Every text column is searched.
  model::LogEntry e = Entry("failed");
  // Each query below hits a different column of this one row: device name, client IP, sender,
  // recipient list, error and request id; HOF@ also shows case folding on addresses.
  e.DeviceName = "Kamera Hof";
  e.ClientIP = "192.0.2.77";
  e.From = "hof@firma.example";
  e.To = "chef@firma.example, buero@firma.example";
  e.Error = "Postfach voll";
  e.RequestID = "abc-777";
  ASSERT_TRUE(store().AddLog(ctx, e));
  for (const char* q : {"kamera", "2.77", "HOF@", "buero@", "voll", "abc-7"}) {
    LogFilter f;
    f.Query = q;
    auto rows = store().LogEntries(ctx, f);
    ASSERT_TRUE(rows);
    // Exactly one row, so none of the earlier subjects contains these fragments.
    ASSERT_EQ(rows->size(), 1u) << q;
    EXPECT_EQ((*rows)[0].RequestID, "abc-777");
  }
}

TEST_F(StoreFixture, LogFilters) {
  Context ctx;
  // One row per status, a minute apart, devices 1 and 2 alternating.
  const char* statuses[] = {"sent", "failed", "queued", "deleted", "rejected", "retrying"};
  const TimePoint t0 = FromLocal(2026, 3, 5, 10, 0, 0);
  for (int i = 0; i < 6; ++i) {
    // Subject equals status so results read as statuses; 1 + i % 2 gives devices 1,2,1,2,1,2, so
    // device 2 holds failed, deleted and retrying.
    model::LogEntry e = Entry(statuses[i], statuses[i], 1 + i % 2);
    e.Time = t0 + std::chrono::minutes(i);
    ASSERT_TRUE(store().AddLog(ctx, e));
  }
  // Status "errors" selects failed, rejected and retrying; ErrorsOnly overrides Status; Since is
  // inclusive and Until exclusive.
  struct Case {
    const char* what;
    LogFilter filter;
    std::vector<std::string> want;
  } cases[] = {
      {"all", {}, {"retrying", "rejected", "deleted", "queued", "failed", "sent"}},
      {"one status", ByStatus("queued"), {"queued"}},
      {"errors", ByStatus("errors"), {"retrying", "rejected", "failed"}},
      {"errors only beats status",
       Filter([](LogFilter& f) {
         f.ErrorsOnly = true;
         f.Status = "sent";
       }),
       {"retrying", "rejected", "failed"}},
      {"device", Filter([](LogFilter& f) { f.DeviceID = 2; }), {"retrying", "deleted", "failed"}},
      {"since inclusive",
       Filter([&](LogFilter& f) { f.Since = t0 + std::chrono::minutes(4); }),
       {"retrying", "rejected"}},
      {"until exclusive", Filter([&](LogFilter& f) { f.Until = t0 + std::chrono::minutes(1); }), {"sent"}},
      {"combined",
       Filter([&](LogFilter& f) {
         // Device 1 holds sent, queued and rejected; errors only leaves rejected, which at minute
         // 4 lies inside t0 up to but not including minute 5.
         f.ErrorsOnly = true;
         f.DeviceID = 1;
         f.Since = t0;
         f.Until = t0 + std::chrono::minutes(5);
       }),
       {"rejected"}},
  };
  for (const auto& c : cases) {
    auto rows = store().LogEntries(ctx, c.filter);
    ASSERT_TRUE(rows) << c.what << ": " << rows.error().Message();
    EXPECT_EQ(Subjects(*rows), c.want) << c.what;
  }
  // Status names match exactly and case-sensitively: an unknown, uppercased or padded name is an
  // error quoting the given text, unlike Query, which is trimmed and case-folded.
  for (const char* bad : {"dead", "SENT", "errors "}) {
    auto rows = store().LogEntries(ctx, ByStatus(bad));
    ASSERT_FALSE(rows) << bad;
    EXPECT_EQ(rows.error().Message(), "unbekannter Status " + Quote(bad));
  }
}

// Rows of equal time come by id descending, and the row a millisecond older sorts last although it
// was inserted last.
TEST_F(StoreFixture, LogRowsOfTheSameTimeComeNewestIdFirst) {
  Context ctx;
  model::LogEntry e = Entry("sent", "erste");
  e.Time = FromLocal(2026, 3, 5, 9, 0, 0);
  ASSERT_TRUE(store().AddLog(ctx, e));
  e.Subject = "zweite";
  ASSERT_TRUE(store().AddLog(ctx, e));
  e.Subject = "aeltere";
  e.Time -= std::chrono::milliseconds(1);
  ASSERT_TRUE(store().AddLog(ctx, e));
  EXPECT_EQ(Subjects(*store().LogEntries(ctx, {})), (std::vector<std::string>{"zweite", "erste", "aeltere"}));
}

// Encoding always writes errorsOnly and limit and leaves out empty or unset fields; decoding
// accepts the differently cased key ErrorsOnly, ignores unknown keys and reads since as an RFC
// 3339 time.
TEST(LogFilterJson, WireForm) {
  LogFilter f;
  EXPECT_EQ(json::EncodeText(f), R"({"errorsOnly":false,"limit":0})");
  ASSERT_TRUE(json::DecodeText(R"({"ErrorsOnly":true,"deviceId":4,"since":"2026-03-05T00:00:00Z","limit":8,)"
                               R"("export":true,"query":"x","unbekannt":1})",
                               f));
  EXPECT_TRUE(f.ErrorsOnly);
  EXPECT_EQ(f.DeviceID, 4);
  EXPECT_EQ(f.Since, FromUnixMillis(1772668800000));
  // Unset because the input had no until key.
  EXPECT_FALSE(f.Until.has_value());
  EXPECT_EQ(f.Limit, 8);
  EXPECT_TRUE(f.Export);
  EXPECT_EQ(json::EncodeText(f), R"({"errorsOnly":true,"query":"x","deviceId":4,"since":")" + RFC3339(*f.Since) +
                                     R"(","limit":8,"export":true})");
}

// Today starts at local midnight: the row exactly at midnight counts and the one a millisecond
// earlier does not, so two sent rows count, and failed counts failed and rejected but not
// retrying.
TEST_F(StoreFixture, StatsCountTodayAndTheTables) {
  Context ctx;
  const TimePoint now = FromLocal(2026, 3, 5, 14, 0, 0);
  clock().Set(now);
  const TimePoint midnight = FromLocal(2026, 3, 5);
  struct Row {
    TimePoint time;
    const char* status;
  } rows[] = {
      {midnight, "sent"},
      {midnight - std::chrono::milliseconds(1), "sent"},
      {now, "sent"},
      {now, "failed"},
      {now, "rejected"},
      {now, "retrying"},
      {midnight - std::chrono::hours(1), "failed"},
  };
  for (const auto& r : rows) {
    model::LogEntry e = Entry(r.status);
    e.Time = r.time;
    ASSERT_TRUE(store().AddLog(ctx, e));
  }
  // Each Enqueue also writes a log row; q2's turns failed through MarkDead, which brings
  // FailedToday to 3.
  auto q1 = store().Enqueue(ctx, {1, "d", 1, "", "a@b.c", {"x@y.z"}, "", 1, "/s/1"});
  auto q2 = store().Enqueue(ctx, {1, "d", 1, "", "a@b.c", {"x@y.z"}, "", 1, "/s/2"});
  ASSERT_TRUE(q1 && q2);
  ASSERT_TRUE(store().MarkDead(ctx, *q2, "kaputt", ""));
  ASSERT_TRUE(store().CreateDevice(ctx, [] {
    model::Device d;
    d.Name = "x";
    d.AllowedSender = "a@b.c";
    return d;
  }()));
  ASSERT_TRUE(store().RecordUnknown(ctx, Unknown("10.0.0.1")));
  ASSERT_TRUE(store().RecordUnknown(ctx, Unknown("10.0.0.2")));
  // A dismissed sender drops out of the Unknown count.
  ASSERT_TRUE(store().DismissUnknown(ctx, "10.0.0.2"));

  auto s = store().Stats(ctx);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->SentToday, 2);
  EXPECT_EQ(s->FailedToday, 3);  // failed, rejected and the dead letter's log row
  // Only q1 is still waiting; the dead letter is counted separately.
  EXPECT_EQ(s->QueueLength, 1);
  EXPECT_EQ(s->DeadLetters, 1);
  EXPECT_EQ(s->Devices, 1);
  EXPECT_EQ(s->Unknown, 1);
}

// Rows are bucketed by local calendar day in the set zone, so days of 23 or 25 hours stay whole;
// the list ends with today, oldest first, and Failed counts failed and rejected rows.
TEST_F(StoreFixture, DailyStatsFollowCalendarDaysAcrossDaylightSaving) {
  testing::ScopedTZ tz("Europe/Berlin");
  Context ctx;
  auto add = [&](TimePoint t, const char* status) {
    model::LogEntry e = Entry(status);
    e.Time = t;
    ASSERT_TRUE(store().AddLog(ctx, e));
  };
  // 29 March 2026 has 23 hours, 25 October 2026 has 25.
  add(FromLocal(2026, 3, 28, 23, 30), "sent");  // 24-hour steps would count it for the 29th
  add(FromLocal(2026, 3, 29, 0, 0), "sent");
  // Still the same calendar day; rejected counts as failed.
  add(FromLocal(2026, 3, 29, 23, 59, 59), "rejected");
  add(FromLocal(2026, 3, 30, 0, 30), "failed");
  // Queued counts as neither sent nor failed, so the last day in the first case shows only the
  // failed row.
  add(FromLocal(2026, 3, 30, 1, 0), "queued");
  add(FromLocal(2026, 10, 25, 0, 30), "sent");  // 24-hour steps would miss it for the 25th
  add(FromLocal(2026, 10, 25, 23, 30), "failed");
  add(FromLocal(2026, 10, 26, 0, 10), "sent");

  struct Case {
    TimePoint now;
    std::vector<std::tuple<std::string, int64_t, int64_t>> want;
  } cases[] = {
      {FromLocal(2026, 3, 30, 12, 0),
       {{"2026-03-27", 0, 0}, {"2026-03-28", 1, 0}, {"2026-03-29", 1, 1}, {"2026-03-30", 0, 1}}},
      {FromLocal(2026, 10, 26, 0, 5), {{"2026-10-24", 0, 0}, {"2026-10-25", 1, 1}, {"2026-10-26", 1, 0}}},
  };
  for (const auto& c : cases) {
    clock().Set(c.now);
    // Asks for as many days as the case expects: four in the first case, three in the second.
    auto days = store().DailyStats(ctx, static_cast<int>(c.want.size()));
    ASSERT_TRUE(days);
    std::vector<std::tuple<std::string, int64_t, int64_t>> got;
    for (const auto& d : *days) got.emplace_back(d.Day, d.Sent, d.Failed);
    EXPECT_EQ(got, c.want) << DateISO(c.now);
  }
}

// Days without rows still appear with zeros; zero days gives an empty list and a negative count is
// an error.
TEST_F(StoreFixture, DailyStatsOnAnEmptyLog) {
  auto days = store().DailyStats(Context(), 14);
  ASSERT_TRUE(days);
  ASSERT_EQ(days->size(), 14u);
  EXPECT_EQ(days->back().Day, DateISO(clock().Now()));
  for (const auto& d : *days) EXPECT_EQ(d.Sent + d.Failed, 0);
  EXPECT_TRUE(store().DailyStats(Context(), 0)->empty());
  EXPECT_FALSE(store().DailyStats(Context(), -1));
}

// Log rows still referenced by a queue row, queued or dead, survive any age; once MarkSent or
// DeleteQueueItem releases them they age like any other row.
TEST_F(StoreFixture, PurgeLogKeepsRowsTheQueueStillNeeds) {
  Context ctx;
  const TimePoint start = clock().Now();
  auto queued = store().Enqueue(ctx, {1, "d", 1, "", "a@b.c", {"x@y.z"}, "queued", 1, "/s/1"});
  auto dead = store().Enqueue(ctx, {1, "d", 1, "", "a@b.c", {"x@y.z"}, "dead", 1, "/s/2"});
  ASSERT_TRUE(queued && dead);
  ASSERT_TRUE(store().MarkDead(ctx, *dead, "kaputt", ""));
  ASSERT_TRUE(store().AddLog(ctx, Entry("sent", "alt")));
  clock().Advance(std::chrono::hours(24 * 10));
  ASSERT_TRUE(store().AddLog(ctx, Entry("sent", "neu")));

  // Ten days later with a retention of 7: only the unreferenced old row goes.
  auto n = store().PurgeLog(ctx, 7);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(Subjects(*store().LogEntries(ctx, {})), (std::vector<std::string>{"neu", "dead", "queued"}));

  // Once the queue rows are gone their log rows go too; 0 counts as 30 days.
  ASSERT_TRUE(store().MarkSent(ctx, *queued, ""));  // the log row's time becomes now
  ASSERT_TRUE(store().DeleteQueueItem(ctx, dead->ID));
  // Nothing goes: the released dead letter's row is ten days old against 30, and the sent row was
  // just restamped.
  EXPECT_EQ(*store().PurgeLog(ctx, 0), 0);
  clock().Set(start + std::chrono::hours(24 * 31));
  // At start plus 31 days only the dead letter's row, written at start, is past 30 days; queued
  // and neu date from start plus 10 days.
  EXPECT_EQ(*store().PurgeLog(ctx, 0), 1);
  EXPECT_EQ(Subjects(*store().LogEntries(ctx, {})), (std::vector<std::string>{"neu", "queued"}));
}

// Sightings merge per IP: attempts count up, first seen stays, last seen and reason follow the
// newest sighting, and empty fields keep earlier values.
TEST_F(StoreFixture, UnknownSenders) {
  Context ctx;
  const TimePoint t0 = clock().Now();
  ASSERT_TRUE(store().RecordUnknown(ctx, Unknown("10.0.0.5", "scanner", "scanner", "s@x.y", "falsches Passwort")));
  clock().Advance(std::chrono::minutes(5));
  ASSERT_TRUE(store().RecordUnknown(ctx, Unknown("10.0.0.5", "", "", "", "unbekannter Benutzer")));
  clock().Advance(std::chrono::minutes(5));
  ASSERT_TRUE(store().RecordUnknown(ctx, Unknown("10.0.0.6", "nas")));

  auto list = store().UnknownSenders(ctx);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].IP, "10.0.0.6");  // newest last-seen first
  const auto& u = (*list)[1];
  EXPECT_EQ(u.Username, "scanner");
  EXPECT_EQ(u.From, "s@x.y");
  EXPECT_EQ(u.Helo, "scanner");
  EXPECT_EQ(u.Reason, "unbekannter Benutzer");
  EXPECT_EQ(u.Attempts, 2);
  EXPECT_EQ(u.FirstSeen, FromUnixMillis(UnixMillis(t0)));
  EXPECT_EQ(u.LastSeen, FromUnixMillis(UnixMillis(t0 + std::chrono::minutes(5))));
  EXPECT_EQ(u.Hostname, "");

  // Dismissed senders stay hidden when they come back, but are counted.
  ASSERT_TRUE(store().DismissUnknown(ctx, "10.0.0.5"));
  ASSERT_TRUE(store().RecordUnknown(ctx, Unknown("10.0.0.5", "", "neu")));
  EXPECT_EQ(store().UnknownSenders(ctx)->size(), 1u);
  EXPECT_TRUE(store().UnknownSender(ctx, "10.0.0.5").error().Is(ErrNotFound));
  RawDb raw(dbPath());
  EXPECT_EQ(raw.Text("SELECT attempts||username FROM unknown_senders WHERE ip='10.0.0.5'"), "3neu");

  EXPECT_EQ(store().UnknownSender(ctx, "10.0.0.6")->Helo, "nas");
  EXPECT_TRUE(store().UnknownSender(ctx, "10.0.0.60").error().Is(ErrNotFound));
  // Dismissing an absent IP is ErrNotFound, while deleting one succeeds.
  EXPECT_TRUE(store().DismissUnknown(ctx, "10.9.9.9").error().Is(ErrNotFound));
  EXPECT_TRUE(store().DeleteUnknown(ctx, "10.9.9.9"));
  ASSERT_TRUE(store().DeleteUnknown(ctx, "10.0.0.6"));
  EXPECT_TRUE(store().UnknownSenders(ctx)->empty());

  // Purge by last sighting.
  ASSERT_TRUE(store().RecordUnknown(ctx, Unknown("10.0.0.7")));
  clock().Advance(std::chrono::hours(24 * 29));
  ASSERT_TRUE(store().RecordUnknown(ctx, Unknown("10.0.0.8")));
  clock().Advance(std::chrono::hours(24 * 2));
  ASSERT_TRUE(store().PurgeUnknown(ctx, 30));
  EXPECT_EQ(raw.Text("SELECT group_concat(ip) FROM unknown_senders"), "10.0.0.8");
}

}  // namespace
}  // namespace pw::store
