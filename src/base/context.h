// Context: cancellation plus an optional deadline, handed down every call
// chain that may block (sockets, database, waits). A child context is
// cancelled when its parent is; its deadline is never later than the
// parent's. Contexts are cheap handles that share their state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace pw {

inline constexpr Sentinel ErrCanceled{"abgebrochen"};
inline constexpr Sentinel ErrDeadlineExceeded{"Zeitlimit überschritten"};

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  // The background context: never cancelled, no deadline.
  Context();

  [[nodiscard]] bool Cancelled() const;
  // Cancelled or past its deadline.
  [[nodiscard]] bool Done() const;
  // Ok while not done; ErrCanceled or ErrDeadlineExceeded afterwards.
  [[nodiscard]] Result<> Err() const;
  [[nodiscard]] std::optional<TimePoint> Deadline() const;
  // Requested when the context (or an ancestor) is cancelled. A passing
  // deadline does not request it: waiters bound their wait by Deadline().
  [[nodiscard]] std::stop_token StopToken() const;

  // Time left until the deadline, capped at `cap`; zero when done.
  [[nodiscard]] std::chrono::milliseconds Remaining(std::chrono::milliseconds cap) const;

  // Sleeps for d; returns false when the context ended first.
  bool SleepFor(std::chrono::nanoseconds d) const;

  [[nodiscard]] Context WithTimeout(std::chrono::nanoseconds d) const;
  [[nodiscard]] Context WithDeadline(TimePoint deadline) const;
  // A context that is never cancelled and has no deadline, for work that
  // must finish even while the caller stops (e.g. recording an outcome).
  [[nodiscard]] static Context WithoutCancel() { return Context(); }

 private:
  friend class CancelSource;
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static std::shared_ptr<State> Child(const std::shared_ptr<State>& parent, std::optional<TimePoint> deadline);

  std::shared_ptr<State> state_;
};

// Owns the right to cancel a context derived from a parent.
class CancelSource {
 public:
  explicit CancelSource(const Context& parent = Context());
  [[nodiscard]] const Context& ctx() const { return ctx_; }
  void Cancel() const;

 private:
  Context ctx_;
};

// Waits on cv until pred() holds, the context ends, or `until` passes.
// Returns pred() at the end. The caller holds `lock` on entry and exit.
template <class Pred>
bool WaitUntil(const Context& ctx, std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
               Context::TimePoint until, Pred pred) {
  if (auto d = ctx.Deadline(); d && *d < until) until = *d;
  return cv.wait_until(lock, ctx.StopToken(), until, pred);
}

}  // namespace pw
