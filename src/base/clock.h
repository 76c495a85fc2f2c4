// Wall-clock time and the injectable clock. Components that stamp or compare
// wall times (store, ban list, rate limiter, worker, monitor) take a Clock so
// tests can move time by hand.
#pragma once

#include <atomic>
#include <chrono>

namespace pw {

// A wall-clock instant with nanosecond resolution. Rendered in the local
// zone wherever it is shown. The default value (the epoch) stands for
// "no time set" where a record's time field is empty.
using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual TimePoint Now() const = 0;
};

class SystemClock final : public Clock {
 public:
  [[nodiscard]] TimePoint Now() const override {
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  }
  // The process-wide instance; stateless, so sharing it is safe.
  static const SystemClock& Instance() {
    static const SystemClock clock;
    return clock;
  }
};

// A clock that moves only when told to; safe to read from several threads.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start) : ns_(start.time_since_epoch().count()) {}
  [[nodiscard]] TimePoint Now() const override { return TimePoint(Duration(ns_.load())); }
  void Set(TimePoint t) { ns_.store(t.time_since_epoch().count()); }
  void Advance(Duration d) { ns_.fetch_add(d.count()); }

 private:
  std::atomic<Duration::rep> ns_;
};

}  // namespace pw
