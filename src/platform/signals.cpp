/*
 * Blocks SIGINT and SIGTERM in the constructing thread and ignores SIGPIPE. It then starts a
 * thread that waits for either signal in 200 ms slices so it notices a stop request; the first
 * signal cancels source_ and ends the thread.
 */
#include "platform/signals.h"

#include <signal.h>

#include <ctime>

namespace pw::platform {

namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

StopSignals::StopSignals() {
  sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A peer that closes its socket must not kill the process.
  signal(SIGPIPE, SIG_IGN);
  waiter_ = std::jthread([this](std::stop_token stop) {
    sigset_t waitSet = StopSet();
    timespec tick{0, 200 * 1000 * 1000};
    while (!stop.stop_requested()) {
      if (sigtimedwait(&waitSet, nullptr, &tick) > 0) {
        source_.Cancel();
        return;
      }
    }
  });
}

StopSignals::~StopSignals() {
  waiter_.request_stop();
  waiter_ = {};
}

}  // namespace pw::platform
