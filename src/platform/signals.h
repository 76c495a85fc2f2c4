// Turns SIGINT and SIGTERM into the cancellation of a context. Construct it
// first in main, before any thread starts, so every thread inherits the
// blocked mask and only this owner receives the signals.
#pragma once

#include <thread>

#include "base/context.h"

namespace pw::platform {

class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Cancelled by the first SIGINT or SIGTERM.
  [[nodiscard]] const Context& ctx() const { return source_.ctx(); }

 private:
  CancelSource source_;
  std::jthread waiter_;
};

}  // namespace pw::platform
