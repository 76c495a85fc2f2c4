/*
 * Implements the shared context state: each State holds a stop_source and an optional steady-clock
 * deadline, and a child's state is linked to its parent's so that cancellation flows only
 * downward. Cancelled, Done, Err and Remaining all read that state, and an empty state_ (the
 * background context) never ends. SleepFor waits on a private condition variable through
 * WaitUntil, so it wakes early on cancellation or deadline.
 */
#include "base/context.h"

#include <functional>
#include <thread>

namespace pw {

struct Context::State {
  std::stop_source source;
  std::optional<TimePoint> deadline;
  // Forwards the parent's cancellation to `source`; destroyed with the state.
  std::optional<std::stop_callback<std::function<void()>>> link;
};

Context::Context() = default;

std::shared_ptr<Context::State> Context::Child(const std::shared_ptr<State>& parent,
                                               std::optional<TimePoint> deadline) {
  auto st = std::make_shared<State>();
  st->deadline = deadline;
  if (parent) {
    // The child keeps the earlier of the two deadlines: a parent deadline at 5 s and a requested
    // 10 s give 5 s; with no requested deadline the parent's is inherited.
    if (parent->deadline && (!st->deadline || *parent->deadline < *st->deadline)) st->deadline = parent->deadline;
    std::stop_source src = st->source;
    // The callback captures a copy of the child's stop_source rather than the State, so it does
    // not keep the State alive. If the parent is already stopped, stop_callback runs it at once
    // and the child starts cancelled.
    st->link.emplace(parent->source.get_token(), std::function<void()>([src]() mutable { src.request_stop(); }));
  }
  return st;
}

bool Context::Cancelled() const {
  return state_ && state_->source.stop_requested();
}

bool Context::Done() const {
  if (!state_) return false;
  if (state_->source.stop_requested()) return true;
  return state_->deadline && Clock::now() >= *state_->deadline;
}

Result<> Context::Err() const {
  if (!state_) return Ok();
  if (state_->source.stop_requested()) return Fail(ErrCanceled);
  if (state_->deadline && Clock::now() >= *state_->deadline) return Fail(ErrDeadlineExceeded);
  return Ok();
}

std::optional<Context::TimePoint> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

std::stop_token Context::StopToken() const {
  return state_ ? state_->source.get_token() : std::stop_token();
}

std::chrono::milliseconds Context::Remaining(std::chrono::milliseconds cap) const {
  using std::chrono::milliseconds;
  if (Cancelled()) return milliseconds(0);
  auto d = Deadline();
  if (!d) return cap;
  // duration_cast truncates, so 1.9 ms left gives 1 ms.
  auto left = std::chrono::duration_cast<milliseconds>(*d - Clock::now());
  if (left < milliseconds(0)) return milliseconds(0);
  return left < cap ? left : cap;
}

bool Context::SleepFor(std::chrono::nanoseconds d) const {
  if (!state_) {
    std::this_thread::sleep_for(d);
    return true;
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  auto until = Clock::now() + d;
  // The predicate never holds and nothing notifies cv, so only a stop request, the context's
  // deadline or `until` ends the wait.
  WaitUntil(*this, cv, lock, until, [] { return false; });
  // A context deadline earlier than `until` makes this false even without cancellation.
  return !Cancelled() && Clock::now() >= until;
}

Context Context::WithTimeout(std::chrono::nanoseconds d) const {
  return WithDeadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
}

Context Context::WithDeadline(TimePoint deadline) const {
  return Context(Child(state_, deadline));
}

CancelSource::CancelSource(const Context& parent) : ctx_(Context::Child(parent.state_, std::nullopt)) {}

void CancelSource::Cancel() const {
  // Stops only this child and, through their links, its descendants; the parent and its other
  // children are not affected.
  ctx_.state_->source.request_stop();
}

}  // namespace pw
