#include "queue/worker.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <thread>

#include "base/text.h"

namespace pw::queue {

using namespace std::chrono_literals;

namespace {

constexpr Duration kIdleSleep = 30s;
constexpr Duration kMinSleep = 500ms;
constexpr Duration kBacklogSleep = 200ms;

}  // namespace

void Worker::Init() {
  if (Backoff.empty()) Backoff = DefaultBackoff;
  if (Concurrency <= 0) Concurrency = 3;
  if (Clock == nullptr) Clock = &SystemClock::Instance();
  if (!MaxAttempts) MaxAttempts = [] { return 8; };
  if (Log == nullptr) Log = &applog::Logger::Discard();
}

void Worker::Wake() {
  {
    std::lock_guard lock(wakeMu_);
    woken_ = true;
  }
  wakeCv_.notify_all();
}

Duration Worker::sleepAfter(const Context& ctx, size_t fetched) {
  if (fetched == static_cast<size_t>(kBatch)) return kBacklogSleep;
  auto next = Store->NextDue(ctx);
  if (!next || *next == TimePoint{}) return kIdleSleep;
  return std::clamp<Duration>(*next - now(), kMinSleep, kIdleSleep);
}

void Worker::Run(const Context& ctx) {
  Init();

  // Delivery tasks and the slots they hold. A task marks itself done as its
  // very last step, so joining a done task never blocks for long.
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Task> tasks;
  std::mutex slotMu;
  std::condition_variable_any slotCv;
  int running = 0;  // guarded by slotMu

  auto reap = [&](bool all) {
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (all || it->done->load()) {
        it->thread.join();
        it = tasks.erase(it);
      } else {
        ++it;
      }
    }
  };

  while (!ctx.Done()) {
    {
      // A delivery that ends from here on may have stored its outcome after
      // the read below: the batch would offer its row again. One that ended
      // before is seen by the read.
      std::lock_guard lock(inflightMu_);
      finished_.clear();
    }
    auto rows = Store->DueQueueItems(ctx, now(), kBatch);
    if (!rows) {
      if (!ctx.Done()) Log->Error("Warteschlange lesen fehlgeschlagen", {{"fehler", rows.error()}});
      rows = std::vector<model::QueueItem>{};
    }

    for (const model::QueueItem& row : *rows) {
      {
        // The loop below may wait for a slot while the batch ages; a row
        // delivered meanwhile must not go out a second time.
        std::lock_guard lock(inflightMu_);
        if (finished_.contains(row.ID)) continue;
        if (!inflight_.insert(row.ID).second) continue;  // still being delivered
      }
      {
        std::unique_lock lock(slotMu);
        slotCv.wait(lock, ctx.StopToken(), [&] { return running < Concurrency; });
        if (ctx.Done()) {
          lock.unlock();
          std::lock_guard il(inflightMu_);
          inflight_.erase(row.ID);
          break;
        }
        ++running;
      }
      reap(false);
      auto done = std::make_shared<std::atomic<bool>>(false);
      tasks.push_back(Task{std::jthread([this, ctx, row, done, &slotMu, &slotCv, &running] {
                             process(ctx, row);
                             {
                               std::lock_guard il(inflightMu_);
                               inflight_.erase(row.ID);
                               finished_.insert(row.ID);
                             }
                             {
                               std::lock_guard sl(slotMu);
                               --running;
                             }
                             slotCv.notify_all();
                             done->store(true);
                           }),
                           done});
    }
    if (ctx.Done()) break;

    Duration sleep = sleepAfter(ctx, rows->size());
    std::unique_lock lock(wakeMu_);
    WaitUntil(ctx, wakeCv_, lock, Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(sleep),
              [&] { return woken_; });
    woken_ = false;
  }
  reap(true);
}

void Worker::process(const Context& ctx, const model::QueueItem& row) {
  auto sender = Sender(ctx, row.TenantID);
  if (!sender) {
    if (ctx.Done()) return;  // stopping: the row stays as it is
    fail(row, upstream::Classify(sender.error()));
    return;
  }

  upstream::Message msg;
  msg.ID = row.ID;
  msg.From = row.From;
  msg.Recipients = row.Recipients;
  msg.Size = row.Size;
  msg.Open = [spool = Spool, path = row.Path]() -> Result<std::unique_ptr<Reader>> {
    auto f = spool->Open(path);
    if (!f) return Fail(f.error());
    return std::make_unique<SpoolReader>(std::move(*f));
  };

  auto res = (*sender)->Send(ctx.WithTimeout(kSendLimit), msg);
  if (!res) {
    // A delivery cut short by the service stopping is no failure of the
    // message: it goes again after the next start with its attempts intact.
    if (ctx.Done()) return;
    fail(row, upstream::Classify(res.error()));
    return;
  }

  // The outcome is stored even while the service stops.
  if (auto r = Store->MarkSent(Context::WithoutCancel(), row, res->RequestID); !r) {
    // The row stays queued and the file stays: the message goes again.
    Log->Error("Status 'gesendet' konnte nicht gespeichert werden", {{"queueId", row.ID}, {"fehler", r.error()}});
    return;
  }
  (void)Spool->Remove(row.Path);
  Log->Info("Mail gesendet", {{"queueId", row.ID},
                              {"geraet", row.DeviceName},
                              {"von", row.From},
                              {"an", ListText(row.Recipients)},
                              {"groesse", row.Size},
                              {"versuch", row.Attempts + 1},
                              {"requestId", res->RequestID}});
}

void Worker::fail(const model::QueueItem& row, const upstream::Error& e) {
  const int64_t attempts = std::max<int64_t>(row.Attempts, 0);  // failed attempts before this one
  const std::string text = e.Text();
  const Context bg = Context::WithoutCancel();

  if (e.Temporary && attempts + 1 < MaxAttempts()) {
    size_t idx = std::min(static_cast<size_t>(attempts), Backoff.size() - 1);
    Duration wait = std::max(Backoff[idx], e.RetryAfter);
    TimePoint next = now() + wait;
    if (auto r = Store->MarkRetry(bg, row, next, text, e.RequestID); !r)
      Log->Error("Wiederholung konnte nicht geplant werden", {{"queueId", row.ID}, {"fehler", r.error()}});
    Log->Warn("Versand fehlgeschlagen, neuer Versuch geplant", {{"queueId", row.ID},
                                                                {"geraet", row.DeviceName},
                                                                {"versuch", attempts + 1},
                                                                {"naechsterVersuch", DateTimeText(next)},
                                                                {"fehler", text},
                                                                {"requestId", e.RequestID}});
    return;
  }

  if (auto r = Store->MarkDead(bg, row, text, e.RequestID); !r)
    Log->Error("Verschieben in Fehler-Warteschlange fehlgeschlagen", {{"queueId", row.ID}, {"fehler", r.error()}});
  std::string reason = e.Temporary ? "maximale Anzahl Versuche erreicht" : "endgültiger Fehler";
  Log->Error("Mail nicht zustellbar (" + reason + ")", {{"queueId", row.ID},
                                                        {"geraet", row.DeviceName},
                                                        {"von", row.From},
                                                        {"an", ListText(row.Recipients)},
                                                        {"versuch", attempts + 1},
                                                        {"fehler", text},
                                                        {"requestId", e.RequestID}});
  if (OnDead) OnDead(row, e);
}

}  // namespace pw::queue
