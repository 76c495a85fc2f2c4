/*
 * Tests the queue worker against a real store, a spool directory and a scripted sender. The
 * fixture connects the worker's hooks to recorders, so each test can see which tenant a sender was
 * asked for, how often the attempt limit was read and which rows went dead. Tests of a single
 * delivery call process directly on one row. The concurrency and stop tests start Run on a thread
 * with a cancel context and must cancel that context before the thread is joined. Outcomes are
 * read back from the store rows, the spool files and the text in the memory log sink.
 */
#include "queue/worker.h"

#include <gtest/gtest.h>

#include <mutex>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "base/text.h"
#include "support/memory_sink.h"
#include "support/store_fixture.h"
#include "support/tempdir.h"
#include "support/tz.h"

namespace pw::queue {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using SendFn = std::function<Result<upstream::Result>(const Context&, const upstream::Message&)>;

// A sender whose behaviour each test scripts; counts calls and how many run
// at the same time.
class ScriptSender final : public upstream::Sender {
 public:
  explicit ScriptSender(SendFn fn) : fn_(std::move(fn)) {}
  [[nodiscard]] std::string Name() const override { return "test"; }
  // Concurrency is recorded before the script runs. running_ rises first, and the compare-exchange
  // loop raises maxRunning_ only while the new count is higher, retrying when another thread
  // changed it in between.
  Result<upstream::Result> Send(const Context& ctx, const upstream::Message& msg) override {
    int now = ++running_;
    int seen = maxRunning_.load();
    while (now > seen && !maxRunning_.compare_exchange_weak(seen, now)) {
    }
    {
      std::lock_guard lock(mu_);
      ++perRow_[msg.ID];
    }
    auto r = fn_(ctx, msg);
    // running_ drops before done_ rises, so a test that sees done() reach N no longer counts those
    // sends as running.
    --running_;
    ++done_;
    return r;
  }
  // Reads under mu_; an id never sent inserts a zero entry and returns 0.
  int calls(int64_t id) {
    std::lock_guard lock(mu_);
    return perRow_[id];
  }
  int maxRunning() const { return maxRunning_.load(); }
  int done() const { return done_.load(); }
  int running() const { return running_.load(); }

 private:
  SendFn fn_;
  std::atomic<int> running_{0}, maxRunning_{0}, done_{0};
  std::mutex mu_;
  std::map<int64_t, int> perRow_;  // guarded by mu_
};

class StringSink final : public Writer {
 public:
  // Appends each written chunk to a string owned by the caller, which must outlive the sink.
  explicit StringSink(std::string& out) : out_(out) {}
  Result<> Write(std::string_view data) override {
    out_.append(data);
    return Ok();
  }

 private:
  std::string& out_;
};

// The request id "req-t" lets log assertions tell a retryable error from PermErr's "req-p".
upstream::Error TempErr(std::string text, Duration retryAfter = {}) {
  upstream::Error e;
  e.Temporary = true;
  e.Message = std::move(text);
  e.RetryAfter = retryAfter;
  e.RequestID = "req-t";
  return e;
}

upstream::Error PermErr(std::string text) {
  upstream::Error e;
  e.Temporary = false;
  e.Message = std::move(text);
  e.RequestID = "req-p";
  return e;
}

// Waits (bounded) until cond holds.
template <class Cond>
bool Eventually(Cond cond, Duration limit = 10s) {
  // Checks cond every 10 ms and returns false once the limit has passed, so a wait that fails
  // shows up as a failed ASSERT instead of a hung test.
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class WorkerTest : public testing::StoreFixture {
 protected:
  // Members are built in declaration order, so spoolDir_ exists before spool_ takes its path, and
  // sink_ exists before log_ is given it.
  WorkerTest() : spool_(spoolDir_.path()), log_(applog::Level::Debug, {sink_}, clock()) {
    w_.Store = &store();
    w_.Spool = &spool_;
    // Returns whatever Use last installed, or senderErr_ when a test sets one, so lookup failures
    // can be scripted without a sender.
    w_.Sender = [this](const Context&, int64_t tenant) -> Result<std::shared_ptr<upstream::Sender>> {
      {
        std::lock_guard lock(tenantsMu_);  // concurrent deliveries ask at once
        tenants_.push_back(tenant);
      }
      if (senderErr_) return Fail(*senderErr_);
      return sender_;
    };
    w_.Log = &log_;
    w_.Clock = &clock();
    // Counting the reads lets a test prove the limit is consulted only for temporary failures; the
    // atomic lets a test change the limit between deliveries.
    w_.MaxAttempts = [this] {
      ++maxAttemptsCalls_;
      return maxAttempts_.load();
    };
    w_.OnDead = [this](const model::QueueItem& row, const upstream::Error& e) { dead_.push_back({row.ID, e.Text()}); };
    // Init runs only after every hook above is assigned.
    w_.Init();
  }

  // Writes body through the spool and enqueues it for device 3, tenant 1 and two recipients, with
  // Size set to the body length. EXPECT is used instead of ASSERT because gtest's ASSERT macros
  // only work in functions returning void.
  model::QueueItem Enqueue(const std::string& body = "Subject: Test\r\n\r\nHallo\r\n") {
    auto f = spool_.Create();
    EXPECT_TRUE(f);
    EXPECT_TRUE(f->Write(body));
    auto path = f->Commit();
    EXPECT_TRUE(path);
    store::EnqueueParams p;
    p.DeviceID = 3;
    p.DeviceName = "Drucker EG";
    p.TenantID = 1;
    p.From = "drucker@firma.de";
    p.Recipients = {"a@x.de", "b@y.de"};
    p.Subject = "Test";
    p.Size = static_cast<int64_t>(body.size());
    p.Path = *path;
    auto item = store().Enqueue(Context(), p);
    EXPECT_TRUE(item) << item.error().Message();
    return *item;
  }

  model::QueueItem Row(int64_t id) {
    auto r = store().QueueItem(Context(), id);
    EXPECT_TRUE(r) << r.error().Message();
    // A failed read yields an empty row, so the test goes on with the failure reported.
    return r ? *r : model::QueueItem{};
  }

  // Each enqueued item has one log entry whose status follows its deliveries, so this is called
  // only while exactly one item has been enqueued.
  model::LogEntry LogRow() {
    auto rows = store().LogEntries(Context(), store::LogFilter{});
    EXPECT_EQ(rows->size(), 1u);
    return rows->empty() ? model::LogEntry{} : rows->front();
  }

  // Replaces the sender that the Sender hook hands out; sender_ keeps the ScriptSender reachable
  // for its counters.
  void Use(SendFn fn) { sender_ = std::make_shared<ScriptSender>(std::move(fn)); }

  testing::TempDir spoolDir_;
  Spool spool_;
  std::shared_ptr<testing::MemorySink> sink_ = std::make_shared<testing::MemorySink>();
  applog::Logger log_;
  std::shared_ptr<ScriptSender> sender_;
  std::optional<Error> senderErr_;
  std::mutex tenantsMu_;
  std::vector<int64_t> tenants_;  // guarded by tenantsMu_
  std::atomic<int> maxAttempts_{8};
  std::atomic<int> maxAttemptsCalls_{0};
  // Filled by OnDead with the row id and the error text.
  std::vector<std::pair<int64_t, std::string>> dead_;
  // Declared last, so it is destroyed before the spool and log it points to.
  Worker w_;
};

TEST_F(WorkerTest, SuccessRemovesRowAndFileAndLogsTheDelivery) {
  // The second line starts with a dot, and the sender must still read the body byte for byte.
  const std::string body = "Subject: Test\r\n\r\n.Punkt\r\n";
  model::QueueItem row = Enqueue(body);
  std::string seen, again;
  Use([&](const Context&, const upstream::Message& m) -> Result<upstream::Result> {
    EXPECT_EQ(m.ID, row.ID);
    EXPECT_EQ(m.From, "drucker@firma.de");
    EXPECT_EQ(m.Recipients, (std::vector<std::string>{"a@x.de", "b@y.de"}));
    EXPECT_EQ(m.Size, static_cast<int64_t>(body.size()));
    // The message can be opened more than once, each time from its start.
    for (std::string* out : {&seen, &again}) {
      auto in = m.Open();
      if (!in) return Fail(in.error());
      StringSink w(*out);
      if (auto n = Copy(w, **in); !n) return Fail(n.error());
    }
    return upstream::Result{"250 queued as 42"};
  });

  // process delivers the row before it returns, so every effect is checked right after the call.
  w_.process(Context(), row);
  EXPECT_EQ(seen, body);
  EXPECT_EQ(again, body);
  // The sender was looked up once, for the row's tenant 1.
  EXPECT_EQ(tenants_, std::vector<int64_t>{1});
  EXPECT_TRUE(store().QueueItems(Context())->empty());
  EXPECT_FALSE(fs::exists(row.Path));
  model::LogEntry log = LogRow();
  EXPECT_EQ(log.Status, "sent");
  EXPECT_EQ(log.RequestID, "250 queued as 42");
  // versuch is 1 because the row had no earlier attempts, and the logged request id is the text of
  // the upstream result.
  EXPECT_NE(sink_->all().find("stufe=INFO meldung=\"Mail gesendet\" queueId=" + std::to_string(row.ID) +
                              " geraet=\"Drucker EG\" von=drucker@firma.de an=\"[a@x.de b@y.de]\" groesse=" +
                              std::to_string(body.size()) + " versuch=1 requestId=\"250 queued as 42\""),
            std::string::npos)
      << sink_->all();
}

TEST_F(WorkerTest, BackoffStepsAndRetryAfter) {
  // Raised above the nine failures below, so none of them turns the row into a dead letter.
  maxAttempts_ = 20;
  Duration retryAfter{};
  Use([&](const Context&, const upstream::Message&) -> Result<upstream::Result> {
    return Fail(TempErr("Server belegt", retryAfter).ToError());
  });
  model::QueueItem row = Enqueue();
  // The step follows the failed attempts so far; the last one repeats.
  const Duration steps[] = {2min, 10min, 30min, 1h, 3h, 7h, 12h, 12h, 12h};
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    TimePoint start = clock().Now();
    w_.process(Context(), Row(row.ID));
    model::QueueItem after = Row(row.ID);
    EXPECT_EQ(after.Attempts, static_cast<int64_t>(i + 1));
    EXPECT_EQ(after.Status, "queued");
    // Measured from the clock reading taken before the call. The test clock moves only when it is
    // set or advanced, so the difference is exactly the step.
    EXPECT_EQ(after.NextAttempt - start, steps[i]);
    EXPECT_EQ(after.LastError, "Server belegt");
    // Moving on by the step makes the row due at the next call.
    clock().Advance(steps[i]);
  }
  // The log entry now reads retrying with the temporary error's request id, and the spool file
  // stays for the next try.
  EXPECT_EQ(LogRow().Status, "retrying");
  EXPECT_EQ(LogRow().RequestID, "req-t");
  EXPECT_TRUE(fs::exists(row.Path));

  // A longer Retry-After wins over the step, a shorter one does not.
  struct Case {
    Duration retryAfter, want;
  };
  // Fresh rows have no attempts, so their step is 2 minutes. A Retry-After of 5 minutes beats that
  // step; one of 1 minute does not, and the 2-minute step stays.
  for (const Case c : {Case{5min, 5min}, Case{1min, 2min}}) {
    model::QueueItem fresh = Enqueue();
    retryAfter = c.retryAfter;
    TimePoint start = clock().Now();
    w_.process(Context(), fresh);
    EXPECT_EQ(Row(fresh.ID).NextAttempt - start, c.want);
  }
  EXPECT_NE(sink_->all().find("stufe=WARNUNG meldung=\"Versand fehlgeschlagen, neuer Versuch geplant\" queueId="),
            std::string::npos);
}

TEST_F(WorkerTest, RetryLogLine) {
  // The zone is fixed so the local time in the log line does not depend on the machine.
  testing::ScopedTZ tz("Europe/Berlin");
  Use([](const Context&, const upstream::Message&) -> Result<upstream::Result> {
    return Fail(TempErr("Server belegt").ToError());
  });
  // The first step adds 2 minutes, so 14:03:09 becomes the 14:05:09 expected in naechsterVersuch.
  clock().Set(FromLocal(2025, 3, 1, 14, 3, 9));
  model::QueueItem row = Enqueue();
  w_.process(Context(), row);
  EXPECT_NE(
      sink_->all().find("meldung=\"Versand fehlgeschlagen, neuer Versuch geplant\" queueId=" + std::to_string(row.ID) +
                        " geraet=\"Drucker EG\" versuch=1 naechsterVersuch=\"2025-03-01 14:05:09\" "
                        "fehler=\"Server belegt\" requestId=req-t"),
      std::string::npos)
      << sink_->all();
}

TEST_F(WorkerTest, DeadLetters) {
  struct Case {
    int maxAttempts;
    int attemptsBefore;
    bool temporary;
    bool dead;
    std::string reason;
  };
  // Traced: 7 earlier attempts plus this one reach the limit of 8, while 6 plus one stays below
  // it. Limits of 1 and 0 are met by the first attempt. Permanent errors go dead whatever the
  // count.
  const Case cases[] = {
      {8, 7, true, true, "maximale Anzahl Versuche erreicht"},
      {8, 6, true, false, ""},
      {1, 0, true, true, "maximale Anzahl Versuche erreicht"},
      {0, 0, true, true, "maximale Anzahl Versuche erreicht"},
      {8, 0, false, true, "endgültiger Fehler"},
      {100, 3, false, true, "endgültiger Fehler"},
  };
  bool temporary = true;
  Use([&](const Context&, const upstream::Message&) -> Result<upstream::Result> {
    auto e = temporary ? TempErr("kaputt") : PermErr("abgelehnt");
    // The error is wrapped, yet the row's LastError and the text given to OnDead must hold only
    // the upstream message.
    return Fail(pw::Error::Wrap("Versand", e.ToError()));
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.maxAttempts) + "/" + std::to_string(c.attemptsBefore) + "/" +
                 (c.temporary ? "temp" : "perm"));
    model::QueueItem row = Enqueue();
    for (int i = 0; i < c.attemptsBefore; ++i)
      ASSERT_TRUE(store().MarkRetry(Context(), Row(row.ID), clock().Now(), "früher", ""));
    maxAttempts_ = c.maxAttempts;
    maxAttemptsCalls_ = 0;
    temporary = c.temporary;
    dead_.clear();
    // Kept so that only the log text from this case's delivery is searched.
    std::string logBefore = sink_->all();

    w_.process(Context(), Row(row.ID));
    model::QueueItem after = Row(row.ID);
    EXPECT_EQ(after.Attempts, c.attemptsBefore + 1);
    EXPECT_TRUE(fs::exists(row.Path));  // a dead letter keeps its file for a retry
    // MaxAttempts is read for temporary failures only.
    EXPECT_EQ(maxAttemptsCalls_.load(), c.temporary ? 1 : 0);
    if (!c.dead) {
      EXPECT_EQ(after.Status, "queued");
      EXPECT_TRUE(dead_.empty());
      continue;
    }
    EXPECT_EQ(after.Status, "dead");
    std::string text = c.temporary ? "kaputt" : "abgelehnt";
    EXPECT_EQ(after.LastError, text);
    ASSERT_EQ(dead_.size(), 1u);
    EXPECT_EQ(dead_[0], std::make_pair(row.ID, text));
    std::string newLog = sink_->all().substr(logBefore.size());
    EXPECT_NE(newLog.find("stufe=FEHLER meldung=\"Mail nicht zustellbar (" + c.reason +
                          ")\" queueId=" + std::to_string(row.ID) +
                          " geraet=\"Drucker EG\" von=drucker@firma.de an=\"[a@x.de b@y.de]\" "
                          "versuch=" +
                          std::to_string(c.attemptsBefore + 1) + " fehler=" + text + " requestId=req-"),
              std::string::npos)
        << newLog;
  }
}

TEST_F(WorkerTest, SenderLookupFailures) {
  Use([](const Context&, const upstream::Message&) -> Result<upstream::Result> { return upstream::Result{}; });
  // An unclassified lookup error is temporary; a classified one keeps its kind.
  senderErr_ = pw::Error("Datenbank gesperrt");
  model::QueueItem a = Enqueue();
  w_.process(Context(), a);
  EXPECT_EQ(Row(a.ID).Status, "queued");
  // A lookup failure is stored on the row like a send failure.
  EXPECT_EQ(Row(a.ID).LastError, "Datenbank gesperrt");

  senderErr_ = upstream::Permanent("Microsoft 365 nicht vollständig eingerichtet: kein Zertifikat");
  model::QueueItem b = Enqueue();
  w_.process(Context(), b);
  EXPECT_EQ(Row(b.ID).Status, "dead");
  // No send ran, so both outcomes came from the lookup alone.
  EXPECT_EQ(sender_->done(), 0);
}

TEST_F(WorkerTest, UnrecordedSuccessLeavesRowAndFileForAnotherDelivery) {
  model::QueueItem row = Enqueue();
  Use([&](const Context&, const upstream::Message&) -> Result<upstream::Result> {
    EXPECT_TRUE(store().Close());  // every store call from here on fails
    return upstream::Result{"ok"};
  });
  // Marking the row sent fails because the store is closed; the worker logs this and keeps the
  // spool file.
  w_.process(Context(), row);
  EXPECT_TRUE(fs::exists(row.Path));
  EXPECT_NE(sink_->all().find("meldung=\"Status 'gesendet' konnte nicht gespeichert werden\" queueId=" +
                              std::to_string(row.ID) + " fehler="),
            std::string::npos)
      << sink_->all();
  // After reopening, the row is unchanged: still queued and with no attempt counted, so it can be
  // delivered again.
  Reopen();
  EXPECT_EQ(Row(row.ID).Status, "queued");
  EXPECT_EQ(Row(row.ID).Attempts, 0);
}

TEST_F(WorkerTest, RunDeliversThreeAtOnceAndNeverOneRowTwice) {
  std::mutex mu;
  std::set<int64_t> held;  // rows whose send blocks; guarded by mu
  // Each send spins until its row is released or the worker's context is cancelled, so a blocked
  // send cannot outlive the stop.
  Use([&](const Context& ctx, const upstream::Message& m) -> Result<upstream::Result> {
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (!held.contains(m.ID) || ctx.Done()) break;
      }
      std::this_thread::sleep_for(5ms);
    }
    return upstream::Result{"ok"};
  });
  std::vector<model::QueueItem> rows;
  for (int i = 0; i < 5; ++i) {
    rows.push_back(Enqueue());
    // Filled before the worker thread starts, so no lock is needed yet.
    held.insert(rows.back().ID);
  }
  auto release = [&](auto pred) {
    std::lock_guard lock(mu);
    std::erase_if(held, pred);
  };

  CancelSource stop;
  std::jthread run([&] { w_.Run(stop.ctx()); });
  // Five rows are due but only three sends start; the pause checks that no fourth send joins
  // later.
  ASSERT_TRUE(Eventually([&] { return sender_->running() == 3; }));
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(sender_->running(), 3);

  // All but the first row finish; the first stays due while its delivery
  // runs, so the loop polls every half second and finds it again: it must
  // not start a second time.
  release([&](int64_t id) { return id != rows[0].ID; });
  ASSERT_TRUE(Eventually([&] { return sender_->done() == 4; }));
  // 1.2 seconds spans at least two half-second polls in which the first row is still due.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(sender_->calls(rows[0].ID), 1);
  release([](int64_t) { return true; });

  // The file goes right after the row; wait for both.
  ASSERT_TRUE(Eventually([&] {
    return store().QueueItems(Context())->empty() &&
           std::none_of(rows.begin(), rows.end(), [](const auto& r) { return fs::exists(r.Path); });
  }));
  // The limit of three was reached but never exceeded.
  EXPECT_EQ(sender_->maxRunning(), 3);
  for (const auto& r : rows) EXPECT_EQ(sender_->calls(r.ID), 1) << r.ID;
  // Run returns only after the cancel, and the jthread joins when it goes out of scope, so this
  // call must come first.
  stop.Cancel();
}

// A row written later may carry an earlier time (taken before it waited for
// the database), so a batch can list it in front of a row that is still
// being delivered. While the loop waits for a slot for the new row, the one
// in flight finishes; the loop must not send it again from its stale batch.
TEST_F(WorkerTest, RowDeliveredWhileTheBatchWaitsIsNotSentAgain) {
  // With a single slot, the batch holding the new row must wait until the delivery of first ends.
  w_.Concurrency = 1;
  std::atomic<bool> hold{true};
  model::QueueItem first = Enqueue();
  Use([&](const Context& ctx, const upstream::Message& m) -> Result<upstream::Result> {
    while (m.ID == first.ID && hold && !ctx.Done()) std::this_thread::sleep_for(5ms);
    return upstream::Result{"ok"};
  });

  CancelSource stop;
  std::jthread run([&] { w_.Run(stop.ctx()); });
  ASSERT_TRUE(Eventually([&] { return sender_->running() == 1; }));
  const TimePoint now = clock().Now();
  // Setting the clock back a second gives earlier an older time, which places it ahead of first in
  // the next batch.
  clock().Set(now - 1s);
  model::QueueItem earlier = Enqueue();
  clock().Set(now);
  // Starts the poll that builds the stale batch without waiting for the poll interval.
  w_.Wake();
  std::this_thread::sleep_for(300ms);  // the new batch [earlier, first] waits for the slot
  hold = false;

  ASSERT_TRUE(Eventually([&] { return sender_->done() == 2 && store().QueueItems(Context())->empty(); }));
  // Extra time in which a second send of first would show up.
  std::this_thread::sleep_for(300ms);
  stop.Cancel();
  // Joining before the counts are read makes sure no send is still running.
  run.join();
  EXPECT_EQ(sender_->calls(first.ID), 1);
  EXPECT_EQ(sender_->calls(earlier.ID), 1);
  EXPECT_TRUE(dead_.empty());
  auto log = store().LogEntries(Context(), store::LogFilter{});
  ASSERT_TRUE(log);
  // Every log entry ends as sent, so neither row took a retry or dead path.
  for (const auto& e : *log) EXPECT_EQ(e.Status, "sent") << e.ID;
}

TEST_F(WorkerTest, WakeStartsAPollAtOnce) {
  Use([](const Context&, const upstream::Message&) -> Result<upstream::Result> { return upstream::Result{"ok"}; });
  CancelSource stop;
  std::jthread run([&] { w_.Run(stop.ctx()); });
  std::this_thread::sleep_for(200ms);  // the loop found nothing and sleeps for 30 seconds
  model::QueueItem row = Enqueue();
  // Several wakes in a row must still end in a single send of the row.
  for (int i = 0; i < 5; ++i) w_.Wake();
  // The 10-second bound is below the loop's 30-second sleep, so a send within it shows that the
  // wake cut the sleep short.
  EXPECT_TRUE(Eventually([&] { return sender_->done() == 1; }, 10s));
  EXPECT_EQ(sender_->calls(row.ID), 1);
  stop.Cancel();
}

TEST_F(WorkerTest, StopDuringDeliveryLeavesTheRowUntouched) {
  std::atomic<bool> sendReturned{false};
  Use([&](const Context& ctx, const upstream::Message&) -> Result<upstream::Result> {
    while (!ctx.Done()) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);  // a send that takes a moment to wind down
    sendReturned = true;
    // The send fails with a temporary error wrapping ErrCanceled, as a cancelled network send
    // would.
    return Fail(upstream::Temporary("Verbindung abgebrochen", pw::Error(ErrCanceled)));
  });
  model::QueueItem row = Enqueue();

  CancelSource stop;
  std::atomic<bool> runReturned{false};
  std::jthread run([&] {
    w_.Run(stop.ctx());
    // Run must not return before its delivery did.
    EXPECT_TRUE(sendReturned.load());
    runReturned = true;
  });
  ASSERT_TRUE(Eventually([&] { return sender_->running() == 1; }));
  stop.Cancel();
  ASSERT_TRUE(Eventually([&] { return runReturned.load(); }));

  // The cancelled delivery leaves no trace: attempts, next time and error text are unchanged, the
  // log entry stays queued and no retry line is written.
  model::QueueItem after = Row(row.ID);
  EXPECT_EQ(after.Status, "queued");
  EXPECT_EQ(after.Attempts, 0);
  EXPECT_EQ(after.NextAttempt, row.NextAttempt);
  EXPECT_EQ(after.LastError, "");
  EXPECT_EQ(LogRow().Status, "queued");
  EXPECT_TRUE(fs::exists(row.Path));
  EXPECT_EQ(sink_->all().find("Versand fehlgeschlagen"), std::string::npos);
}

}  // namespace
}  // namespace pw::queue
