// The queue worker: the one long-running task that delivers queued mail.
// It polls the store for due rows, hands each to the upstream sender of the
// row's tenant and records the outcome: sent (row deleted, spool file
// removed), retry later by the back-off table, or dead letter. Up to
// Concurrency deliveries run at once, never two of the same row; between
// polls it sleeps unless Wake says that new work arrived (intake, operator
// retry, tenant change).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "applog/logger.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "model/model.h"
#include "queue/spool.h"
#include "store/store.h"
#include "upstream/upstream.h"

namespace pw::queue {

// The upstream sender of a tenant (the core's cached one). Errors are
// usually classified upstream errors; anything else counts as temporary.
using SenderFunc = std::function<Result<std::shared_ptr<upstream::Sender>>(const Context& ctx, int64_t tenantID)>;

// Wait before the next attempt, by the number of failed attempts so far;
// the last step repeats.
inline const std::vector<Duration> DefaultBackoff = {
    std::chrono::minutes(2), std::chrono::minutes(10), std::chrono::minutes(30), std::chrono::hours(1),
    std::chrono::hours(3),   std::chrono::hours(7),    std::chrono::hours(12),
};

// Rows fetched per poll; a full batch makes the next poll follow quickly.
inline constexpr int kBatch = 50;
// A single delivery may take this long before its context ends.
inline constexpr Duration kSendLimit = std::chrono::minutes(30);

class Worker {
 public:
  // Filled in by the core before Init; read-only afterwards.
  store::Store* Store = nullptr;
  const queue::Spool* Spool = nullptr;
  SenderFunc Sender;
  const applog::Logger* Log = nullptr;
  std::vector<Duration> Backoff;     // empty: DefaultBackoff
  std::function<int()> MaxAttempts;  // total attempts; read at every temporary failure; unset: 8
  int Concurrency = 0;               // 0 or less: 3
  // Called after a row became a dead letter (also when recording that failed).
  std::function<void(const model::QueueItem&, const upstream::Error&)> OnDead;
  const pw::Clock* Clock = nullptr;  // unset: the system clock

  Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Applies the defaults to the fields left unset. Call before handing Wake
  // to others and before Run.
  void Init();
  // Asks for an early poll without blocking. Wakes that arrive before the
  // loop looks again collapse into one.
  void Wake();
  // Polls and delivers until ctx is cancelled; returns only after every
  // delivery it started has returned.
  void Run(const Context& ctx);

  // One delivery attempt of a row and its failure path; Run calls them.
  // Exposed for tests that drive a single attempt.
  void process(const Context& ctx, const model::QueueItem& row);
  void fail(const model::QueueItem& row, const upstream::Error& e);

 private:
  [[nodiscard]] TimePoint now() const { return Clock->Now(); }
  // How long to sleep after a poll that fetched `fetched` rows.
  Duration sleepAfter(const Context& ctx, size_t fetched);

  std::mutex wakeMu_;
  std::condition_variable_any wakeCv_;
  bool woken_ = false;  // the one pending wake token; guarded by wakeMu_

  std::mutex inflightMu_;
  std::set<int64_t> inflight_;  // rows being delivered; guarded by inflightMu_
  // Rows whose delivery ended since the current batch was read: the batch
  // may still list them as due. Guarded by inflightMu_.
  std::set<int64_t> finished_;
};

}  // namespace pw::queue
