/*
 * Exercises the mail queue: Enqueue writes a queue row together with its log row, and MarkSent,
 * MarkRetry, MarkDead, RetryQueueItem and DeleteQueueItem move both rows in step. Params builds
 * one fixed set of enqueue arguments, varying only spool path and recipients. Failure tests
 * install triggers through RawDb that abort one statement, then use raw queries to show that
 * neither table changed. The last test runs writers and readers on threads plus a second
 * connection and counts any moment where a queue row and its log row disagree.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "store/log_filter.h"
#include "store/raw_db.h"
#include "store/store.h"
#include "support/store_fixture.h"

namespace pw::store {
namespace {

using testing::ByQuery;
using testing::ByStatus;
using testing::Filter;
using testing::RawDb;
using testing::StoreFixture;

// Positional EnqueueParams; the tests read back device name, client IP, sender, recipients,
// subject, size and path from these values.
EnqueueParams Params(std::string path, std::vector<std::string> rcpts = {"a@firma.example", "b@firma.example"}) {
  return {7,    "Drucker Flur", 1, "192.0.2.10", "scanner@firma.example", std::move(rcpts), "Scan 42",
          1234, std::move(path)};
}

// A new item is queued, with no attempts, due at once and created at the store clock's
// millisecond; the queue keeps recipients as a JSON array while the log row joins them with comma
// and space.
TEST_F(StoreFixture, EnqueueWritesQueueAndLogRowTogether) {
  Context ctx;
  auto item = store().Enqueue(ctx, Params("/spool/a.eml"));
  ASSERT_TRUE(item) << item.error().Message();
  const TimePoint now = FromUnixMillis(UnixMillis(clock().Now()));
  EXPECT_EQ(item->Status, "queued");
  EXPECT_EQ(item->Attempts, 0);
  EXPECT_EQ(item->NextAttempt, now);
  EXPECT_EQ(item->CreatedAt, now);
  EXPECT_EQ(item->LastError, "");

  RawDb raw(dbPath());
  EXPECT_EQ(raw.Text("SELECT q.rcpts||'|'||l.rcpt_to||'|'||l.status||'|'||l.client_ip||'|'||l.size FROM queue q "
                     "JOIN maillog l ON l.id=q.log_id"),
            R"(["a@firma.example","b@firma.example"]|a@firma.example, b@firma.example|queued|192.0.2.10|1234)");
  // The log time, created_at and next_attempt are one and the same millisecond value.
  EXPECT_EQ(raw.Int("SELECT count(*) FROM queue q JOIN maillog l ON l.id=q.log_id "
                    "WHERE l.time=q.created_at AND q.created_at=q.next_attempt AND q.created_at=" +
                    std::to_string(UnixMillis(now))),
            1);

  auto read = store().QueueItem(ctx, item->ID);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->LogID, item->LogID);
  EXPECT_EQ(read->Recipients, item->Recipients);
  EXPECT_EQ(read->Path, "/spool/a.eml");
  EXPECT_EQ(read->DeviceName, "Drucker Flur");
  EXPECT_EQ(read->Subject, "Scan 42");
  // ID + 1 does not exist because only one item was enqueued.
  EXPECT_TRUE(store().QueueItem(ctx, item->ID + 1).error().Is(ErrNotFound));

  // Damaged recipient JSON reads as an empty list, not as an error.
  ASSERT_EQ(raw.Exec("UPDATE queue SET rcpts='[\"a@b' WHERE id=" + std::to_string(item->ID)), "");
  // The listing still returns the damaged row, so one bad row does not fail the whole list.
  auto damaged = store().QueueItems(ctx);
  ASSERT_TRUE(damaged);
  EXPECT_TRUE(damaged->front().Recipients.empty());
}

TEST_F(StoreFixture, QueueNumbersAreNeverReused) {
  Context ctx;
  auto first = store().Enqueue(ctx, Params("/spool/1.eml"));
  auto second = store().Enqueue(ctx, Params("/spool/2.eml"));
  ASSERT_TRUE(first && second);
  // The newest row leaves the queue; the next message gets a new number,
  // also after a restart, and also against rows an older build wrote.
  ASSERT_TRUE(store().MarkSent(ctx, *second, "ok"));
  Reopen();
  auto third = store().Enqueue(ctx, Params("/spool/3.eml"));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->ID, second->ID + 1);
  RawDb raw(dbPath());
  // Inserted behind the store's back at id 100; Enqueue then returns 101, above both its own
  // earlier ids and the largest id in the table.
  ASSERT_EQ(
      raw.Exec("INSERT INTO queue(id, log_id, device_id, device_name, tenant_id, mail_from, rcpts, size, path, "
               "next_attempt, status, created_at) VALUES(100, 1, 1, 'x', 1, 'a@b', '[]', 1, '/x', 0, 'queued', 0)"),
      "");
  EXPECT_EQ(store().Enqueue(ctx, Params("/spool/4.eml"))->ID, 101);
}

// The trigger aborts the queue insert; the matching log row is not kept either, and the trigger's
// message becomes the error text.
TEST_F(StoreFixture, AFailingSecondStatementLeavesNeitherRow) {
  Context ctx;
  RawDb raw(dbPath());
  ASSERT_EQ(raw.Exec("CREATE TRIGGER kaputt BEFORE INSERT ON queue BEGIN SELECT RAISE(ABORT, 'Platte voll'); END"), "");
  auto r = store().Enqueue(ctx, Params("/spool/a.eml"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Platte voll");
  EXPECT_EQ(raw.Int("SELECT count(*) FROM maillog"), 0);
  EXPECT_EQ(raw.Int("SELECT count(*) FROM queue"), 0);

  // The connection is usable again afterwards.
  ASSERT_EQ(raw.Exec("DROP TRIGGER kaputt"), "");
  ASSERT_TRUE(store().Enqueue(ctx, Params("/spool/b.eml")));
  EXPECT_EQ(raw.Int("SELECT count(*) FROM maillog"), 1);
}

TEST_F(StoreFixture, AFailingLogUpdateUndoesTheQueueChange) {
  Context ctx;
  auto item = store().Enqueue(ctx, Params("/spool/a.eml"));
  ASSERT_TRUE(item);
  ASSERT_TRUE(store().MarkRetry(ctx, *item, clock().Now() + std::chrono::minutes(5), "451 später", "r1"));
  RawDb raw(dbPath());
  // Joins every queue and log field the operations change, so any partial write shows as a
  // different string.
  const std::string fingerprint =
      "SELECT (SELECT group_concat(id||status||attempts||next_attempt||last_error) FROM queue)"
      "||'/'||(SELECT group_concat(status||error||request_id||time) FROM maillog)";
  const std::string before = raw.Text(fingerprint);
  ASSERT_EQ(raw.Exec("CREATE TRIGGER kaputt BEFORE UPDATE ON maillog BEGIN SELECT RAISE(ABORT, 'kaputt'); END"), "");
  // Moving the clock makes any kept write that stamps the time alter the fingerprint.
  clock().Advance(std::chrono::minutes(1));

  struct Case {
    const char* what;
    std::function<Result<>()> op;
  } cases[] = {
      {"sent", [&] { return store().MarkSent(ctx, *item, "r2"); }},
      {"retry", [&] { return store().MarkRetry(ctx, *item, clock().Now(), "x", "r2"); }},
      {"dead", [&] { return store().MarkDead(ctx, *item, "x", "r2"); }},
      {"operator retry", [&] { return store().RetryQueueItem(ctx, item->ID); }},
      {"operator delete",
       [&]() -> Result<> {
         // DeleteQueueItem returns the removed item, so its result is reduced to a plain Result
         // for the shared case table.
         auto d = store().DeleteQueueItem(ctx, item->ID);
         return d ? Ok() : Fail(d.error());
       }},
  };
  for (const auto& c : cases) {
    auto r = c.op();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().Message(), "kaputt") << c.what;
    EXPECT_EQ(raw.Text(fingerprint), before) << c.what;
  }
}

// NextDue gives a zero TimePoint when nothing waits; DueQueueItems returns queued items due at or
// before now, earliest next attempt first, ties by id, up to the limit, never dead ones.
TEST_F(StoreFixture, DueItemsAndNextDue) {
  Context ctx;
  auto next = store().NextDue(ctx);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, TimePoint{});

  const TimePoint t0 = clock().Now();
  std::vector<model::QueueItem> items;
  for (int i = 0; i < 5; ++i) {
    auto it = store().Enqueue(ctx, Params("/spool/" + std::to_string(i)));
    ASSERT_TRUE(it);
    items.push_back(*it);
  }
  // 0: due now; 1: due in 10 min; 2: dead; 3: due now (same time as 0); 4: due in 5 min.
  ASSERT_TRUE(store().MarkRetry(ctx, items[1], t0 + std::chrono::minutes(10), "e", ""));
  ASSERT_TRUE(store().MarkDead(ctx, items[2], "e", ""));
  ASSERT_TRUE(store().MarkRetry(ctx, items[4], t0 + std::chrono::minutes(5), "e", ""));

  auto ids = [](const std::vector<model::QueueItem>& v) {
    std::vector<int64_t> out;
    for (const auto& i : v) out.push_back(i.ID);
    return out;
  };
  struct Case {
    TimePoint now;
    int64_t limit;
    std::vector<int64_t> want;
  } cases[] = {
      {t0, 50, {items[0].ID, items[3].ID}},
      {t0 + std::chrono::minutes(5), 50, {items[0].ID, items[3].ID, items[4].ID}},
      {t0 + std::chrono::hours(1), 50, {items[0].ID, items[3].ID, items[4].ID, items[1].ID}},
      {t0 + std::chrono::hours(1), 2, {items[0].ID, items[3].ID}},
      {t0 - std::chrono::milliseconds(1), 50, {}},
  };
  for (const auto& c : cases) {
    auto due = store().DueQueueItems(ctx, c.now, c.limit);
    ASSERT_TRUE(due);
    EXPECT_EQ(ids(*due), c.want);
  }
  // The earliest next attempt among queued items; the dead item is ignored.
  EXPECT_EQ(*store().NextDue(ctx), FromUnixMillis(UnixMillis(t0)));

  // Only dead letters left: no next attempt.
  for (int i : {0, 1, 3, 4}) ASSERT_TRUE(store().MarkDead(ctx, items[i], "e", ""));
  EXPECT_EQ(*store().NextDue(ctx), TimePoint{});
  // QueuePaths covers dead rows too: all five remain after every item is dead.
  EXPECT_EQ(store().QueuePaths(ctx)->size(), 5u);
  EXPECT_TRUE(store().QueuePaths(ctx)->contains("/spool/2"));
}

// Every MarkRetry and MarkDead adds an attempt; the log row goes retrying, then failed, carrying
// the newest error and request id.
TEST_F(StoreFixture, OutcomesMoveQueueAndLogRowsInStep) {
  Context ctx;
  auto a = store().Enqueue(ctx, Params("/spool/a"));
  auto b = store().Enqueue(ctx, Params("/spool/b"));
  ASSERT_TRUE(a && b);

  // Two retries and a dead letter.
  const TimePoint next = clock().Now() + std::chrono::minutes(2);
  ASSERT_TRUE(store().MarkRetry(ctx, *a, next, "451 erst", "req-1"));
  auto log = store().LogEntries(ctx, ByStatus("retrying"));
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ((*log)[0].Error, "451 erst");
  EXPECT_EQ((*log)[0].RequestID, "req-1");
  ASSERT_TRUE(store().MarkRetry(ctx, *a, next, "451 zweit", ""));
  ASSERT_TRUE(store().MarkDead(ctx, *a, "550 endgültig", "req-3"));
  auto dead = store().QueueItem(ctx, a->ID);
  ASSERT_TRUE(dead);
  EXPECT_EQ(dead->Attempts, 3);
  EXPECT_EQ(dead->Status, "dead");
  EXPECT_EQ(dead->LastError, "550 endgültig");
  // MarkDead leaves the last retry's next attempt in place.
  EXPECT_EQ(dead->NextAttempt, FromUnixMillis(UnixMillis(next)));
  log = store().LogEntries(ctx, ByStatus("failed"));
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ((*log)[0].Error, "550 endgültig");
  EXPECT_EQ((*log)[0].RequestID, "req-3");

  // The operator's retry: due at once, no attempts, error kept.
  clock().Advance(std::chrono::minutes(30));
  // Operator retry resets attempts and due time to now, keeps the last error and returns the log
  // row to queued, found here by its error text.
  ASSERT_TRUE(store().RetryQueueItem(ctx, a->ID));
  auto retried = store().QueueItem(ctx, a->ID);
  EXPECT_EQ(retried->Status, "queued");
  EXPECT_EQ(retried->Attempts, 0);
  EXPECT_EQ(retried->LastError, "550 endgültig");
  EXPECT_EQ(retried->NextAttempt, FromUnixMillis(UnixMillis(clock().Now())));
  log = store().LogEntries(ctx, ByQuery("550"));
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ((*log)[0].Status, "queued");
  EXPECT_TRUE(store().RetryQueueItem(ctx, 999).error().Is(ErrNotFound));

  // Delivery: the queue row goes, the log row shows the delivery time.
  clock().Advance(std::chrono::minutes(1));
  // The queue row goes; the log row gets the delivery time and request id and its error is
  // cleared.
  ASSERT_TRUE(store().MarkSent(ctx, *a, "graph-1"));
  EXPECT_TRUE(store().QueueItem(ctx, a->ID).error().Is(ErrNotFound));
  log = store().LogEntries(ctx, ByStatus("sent"));
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ((*log)[0].Time, FromUnixMillis(UnixMillis(clock().Now())));
  EXPECT_EQ((*log)[0].Error, "");
  EXPECT_EQ((*log)[0].RequestID, "graph-1");
  auto rest = store().QueueItems(ctx);
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ(rest->front().ID, b->ID);

  // Marking a row that is gone succeeds without effect.
  RawDb raw(dbPath());
  const std::string before = raw.Text("SELECT group_concat(status||error) FROM maillog");
  // Neither id of gone points at a row any more; all three calls report success and leave every
  // log row as it was.
  model::QueueItem gone = *a;
  gone.LogID = 999;
  EXPECT_TRUE(store().MarkSent(ctx, gone, ""));
  EXPECT_TRUE(store().MarkRetry(ctx, gone, next, "x", ""));
  EXPECT_TRUE(store().MarkDead(ctx, gone, "x", ""));
  EXPECT_EQ(raw.Text("SELECT group_concat(status||error) FROM maillog"), before);
}

// Deleting sets the log row to deleted: a dead letter keeps its last error there, a waiting item
// gets a fixed message, and the removed item comes back with its path and status.
TEST_F(StoreFixture, DeleteQueueItemMarksTheLogRow) {
  Context ctx;
  auto waiting = store().Enqueue(ctx, Params("/spool/w"));
  auto dead = store().Enqueue(ctx, Params("/spool/d"));
  ASSERT_TRUE(waiting && dead);
  ASSERT_TRUE(store().MarkDead(ctx, *dead, "550 unbekannt", ""));

  auto gone = store().DeleteQueueItem(ctx, dead->ID);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->Path, "/spool/d");
  EXPECT_EQ(gone->Status, "dead");
  gone = store().DeleteQueueItem(ctx, waiting->ID);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->Path, "/spool/w");
  // A second delete of the same id is ErrNotFound.
  EXPECT_TRUE(store().DeleteQueueItem(ctx, waiting->ID).error().Is(ErrNotFound));

  auto log = store().LogEntries(ctx, ByStatus("deleted"));
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 2u);
  EXPECT_EQ((*log)[0].Error, "550 unbekannt");  // newest id first: the dead letter
  EXPECT_EQ((*log)[1].Error, "Manuell aus der Warteschlange gelöscht");
  EXPECT_TRUE(store().QueuePaths(ctx)->empty());
}

// Writers enqueue and record outcomes while readers search, through the
// store and through a second connection as another process would: the
// single connection serialises the store's users, so nothing fails as busy,
// and the outside reader never sees a queue row and its log row disagree.
TEST_F(StoreFixture, ConcurrentEnqueueMarkAndSearch) {
  // Each writer enqueues 40 items and, by i % 4, sends, retries, kills or leaves each one, so the
  // final counts split into four equal quarters.
  constexpr int kWriters = 4, kPerWriter = 40;
  std::mutex mu;
  std::vector<std::string> errors;  // guarded by mu
  // Gathers failures under the mutex instead of asserting on worker threads; the main thread
  // reports them after the join.
  auto check = [&](const auto& r, const char* what) {
    if (r) return;
    std::lock_guard lock(mu);
    errors.push_back(std::string(what) + ": " + r.error().Message());
  };
  // Queue rows whose log row is in another state, and log rows of waiting
  // or failed messages without their queue row (or sent ones with it).
  const std::string disagreements =
      "SELECT (SELECT count(*) FROM queue q LEFT JOIN maillog l ON l.id=q.log_id WHERE NOT ("
      "(q.status='queued' AND l.status='queued' AND q.attempts=0) OR "
      "(q.status='queued' AND l.status='retrying' AND q.attempts>0) OR (q.status='dead' AND l.status='failed'))) + "
      "(SELECT count(*) FROM maillog l WHERE (l.status<>'sent') <> EXISTS (SELECT 1 FROM queue WHERE log_id=l.id))";
  // Readers loop until the last writer has decremented this; do-while makes each reader run at
  // least once even if the writers finish first.
  std::atomic<int> writersLeft{kWriters};
  std::atomic<int64_t> seen{0}, outsideChecks{0};
  {
    // jthreads join when this block ends, so every thread has finished before errors and counts
    // are read below.
    std::vector<std::jthread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        Context ctx;
        for (int i = 0; i < kPerWriter; ++i) {
          // Writer and index in the path keep every spool path unique.
          auto item = store().Enqueue(ctx, Params("/spool/" + std::to_string(w) + "-" + std::to_string(i)));
          check(item, "enqueue");
          if (!item) continue;
          switch (i % 4) {
            case 0:
              check(store().MarkSent(ctx, *item, "id"), "sent");
              break;
            case 1:
              // Due now but still queued: attempts 1 with log status retrying, the second pairing
              // the disagreement query allows.
              check(store().MarkRetry(ctx, *item, clock().Now(), "451", ""), "retry");
              break;
            case 2:
              check(store().MarkDead(ctx, *item, "550", ""), "dead");
              break;
            // Left alone: queued, attempts 0 and log status queued.
            default:
              break;
          }
        }
        --writersLeft;
      });
    }
    threads.emplace_back([&] {
      Context ctx;
      do {
        check(store().LogEntries(ctx, ByQuery("drucker")), "search");
        check(store().Stats(ctx), "stats");
        check(store().DueQueueItems(ctx, clock().Now(), 50), "due");
        check(store().QueuePaths(ctx), "paths");
      } while (writersLeft.load() > 0);
    });
    threads.emplace_back([&] {
      RawDb outside(dbPath());
      do {
        // The query adds both mismatch counts; a result of -1 is weighted as 1000000 so it cannot
        // pass as zero.
        int64_t n = outside.Int(disagreements);
        if (n != 0) seen += n == -1 ? 1000000 : n;
        ++outsideChecks;
      } while (writersLeft.load() > 0);
    });
  }
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_EQ(seen.load(), 0) << "after " << outsideChecks.load() << " checks";

  RawDb raw(dbPath());
  EXPECT_EQ(raw.Int(disagreements), 0);
  // 4 writers × 40 items make quarters of 40: 160 log rows, 80 queued rows (retried plus
  // untouched), and 120 queue rows each with its own log id because sent items left the queue.
  constexpr int kQuarter = kWriters * kPerWriter / 4;
  EXPECT_EQ(raw.Int("SELECT count(*) FROM maillog"), 4 * kQuarter);
  EXPECT_EQ(raw.Int("SELECT count(*) FROM maillog WHERE status='sent'"), kQuarter);
  EXPECT_EQ(raw.Int("SELECT count(*) FROM maillog WHERE status='retrying'"), kQuarter);
  EXPECT_EQ(raw.Int("SELECT count(*) FROM maillog WHERE status='failed'"), kQuarter);
  EXPECT_EQ(raw.Int("SELECT count(*) FROM queue WHERE status='dead'"), kQuarter);
  EXPECT_EQ(raw.Int("SELECT count(*) FROM queue WHERE status='queued'"), 2 * kQuarter);
  EXPECT_EQ(raw.Int("SELECT count(DISTINCT log_id) FROM queue"), 3 * kQuarter);
}

}  // namespace
}  // namespace pw::store
